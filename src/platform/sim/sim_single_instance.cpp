/*
 * Decides which of several objects sharing one bus is the running instance: the first claim stores
 * its handler and post function there, and later claims send their launch request through them.
 */
#include "platform/sim/sim_single_instance.h"

namespace platform::sim {

void SimInstanceBus::set_unresponsive(bool unresponsive) {
  std::lock_guard lock(mutex_);
  unresponsive_ = unresponsive;
}

SimSingleInstance::SimSingleInstance(std::shared_ptr<SimInstanceBus> bus, PostToMain post)
    : bus_(std::move(bus)), post_(std::move(post)) {
  // Filled in here so that claim can call the post function without testing for an empty one.
  if (!post_) post_ = [](std::function<void()> f) { f(); };
}

SimSingleInstance::~SimSingleInstance() { release(); }

void SimSingleInstance::release() {
  std::lock_guard lock(bus_->mutex_);
  // A secondary that is destroyed must not clear the primary's claim.
  if (bus_->owner_ == this) {
    bus_->owner_ = nullptr;
    bus_->handler_ = {};
    bus_->post_ = {};
  }
}

core::Result<InstanceRole> SimSingleInstance::claim(const LaunchRequest& self, SecondLaunchHandler handler) {
  SecondLaunchHandler primary_handler;
  PostToMain primary_post;
  {
    std::lock_guard lock(bus_->mutex_);
    if (bus_->owner_ == this) return core::fail("Single instance already claimed");
    if (!bus_->owner_) {
      bus_->owner_ = this;
      bus_->handler_ = std::move(handler);
      bus_->post_ = post_;
      return InstanceRole::Primary;
    }
    // Tested after ownership, so an unowned bus can still be claimed while unresponsive.
    if (bus_->unresponsive_) return core::fail("Running instance did not accept the launch");
    primary_handler = bus_->handler_;
    primary_post = bus_->post_;
  }
  // Called after unlocking: the handler may run right here, and a release or claim inside it would
  // lock the same mutex again.
  primary_post([primary_handler, self] {
    if (primary_handler) primary_handler(self);
  });
  return InstanceRole::Secondary;
}

}  // namespace platform::sim
