#pragma once
// Simulated single instance: the "processes" of one test share a bus; the
// first to claim it is the running instance and later claims hand over.
#include <functional>
#include <memory>
#include <mutex>

#include "platform/single_instance.h"

namespace platform::sim {

class SimInstanceBus {
 public:
  // A running instance that no longer answers: later claims fail.
  void set_unresponsive(bool unresponsive);

 private:
  friend class SimSingleInstance;
  std::mutex mutex_;
  const void* owner_ = nullptr;
  SecondLaunchHandler handler_;
  PostToMain post_;
  bool unresponsive_ = false;
};

class SimSingleInstance final : public SingleInstance {
 public:
  // Without `post`, the running instance's handler runs on the claiming thread.
  explicit SimSingleInstance(std::shared_ptr<SimInstanceBus> bus, PostToMain post = {});
  ~SimSingleInstance() override;
  core::Result<InstanceRole> claim(const LaunchRequest& self, SecondLaunchHandler handler) override;
  void release() override;

 private:
  std::shared_ptr<SimInstanceBus> bus_;
  PostToMain post_;
};

}  // namespace platform::sim
