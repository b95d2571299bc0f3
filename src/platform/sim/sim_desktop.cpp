/*
 * Answers a quit hook, a workspace and per-window native hooks from plain in-memory state instead
 * of the system. The program's calls store callbacks or append to lists, while a test scripts the
 * results, plays system events and reads the lists back. Each class guards its state with its own
 * mutex. Stored callbacks are copied under that mutex and run after it is released, so they may
 * call back into the same object without deadlock.
 */
#include "platform/sim/sim_desktop.h"

namespace platform::sim {

core::Result<TerminateHookInstall> SimTerminateHook::install(TerminateDecider decider) {
  std::lock_guard lock(mutex_);
  if (!has_delegate_) return core::fail("Application has no delegate");
  // A scripted earlier answer or a decider from a previous install both count, so on a fresh hook
  // the first install gives Installed and the second Replaced.
  const bool replaced = already_answers_ || static_cast<bool>(decider_);
  decider_ = std::move(decider);
  return replaced ? TerminateHookInstall::Replaced : TerminateHookInstall::Installed;
}

core::Status SimTerminateHook::reply(bool terminate) {
  std::lock_guard lock(mutex_);
  pending_ = false;
  // Recorded even when nothing was pending, so this list can be longer than the number of Later
  // answers.
  replies_.push_back(terminate);
  return core::ok();
}

void SimTerminateHook::set_has_delegate(bool has) {
  std::lock_guard lock(mutex_);
  has_delegate_ = has;
}

void SimTerminateHook::set_already_answers(bool answers) {
  std::lock_guard lock(mutex_);
  already_answers_ = answers;
}

TerminateReply SimTerminateHook::request_terminate() {
  TerminateDecider decider;
  {
    std::lock_guard lock(mutex_);
    decider = decider_;
  }
  const TerminateReply answer = decider ? decider() : TerminateReply::Now;
  // Only Later opens a wait; other answers leave pending_ as it was.
  if (answer == TerminateReply::Later) {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  return answer;
}

bool SimTerminateHook::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::vector<bool> SimTerminateHook::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

core::Result<std::optional<RunningApplication>> SimWorkspace::frontmost_application() {
  std::lock_guard lock(mutex_);
  // The scripted error wins over a set application and lasts until fail_frontmost receives
  // nullopt. With neither set, the result is a success that holds no application.
  if (frontmost_error_) return core::fail(*frontmost_error_);
  return frontmost_;
}

core::Status SimWorkspace::observe_power_off(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  power_off_.push_back(std::move(observer));
  return core::ok();
}

core::Status SimWorkspace::observe_activation(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  activation_.push_back(std::move(observer));
  return core::ok();
}

void SimWorkspace::set_frontmost(std::optional<RunningApplication> app) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(app);
}

void SimWorkspace::fail_frontmost(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  frontmost_error_ = std::move(error);
}

void SimWorkspace::activate(RunningApplication app) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    // Stored before the observers run, so one that asks for the front application gets the new
    // one.
    frontmost_ = std::move(app);
    observers = activation_;
  }
  // Runs on the caller's thread in order of registration. An observer added during this loop joins
  // activation_, not the copy, and first hears the next activation.
  for (auto& o : observers) o();
}

void SimWorkspace::announce_power_off() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = power_off_;
  }
  for (auto& o : observers) o();
}

// The caller must already hold mutex_: this reads available_ without locking, and locking again
// here would deadlock.
core::Status SimWindowHooks::check(std::string_view label) const {
  auto it = available_.find(label);
  if (it != available_.end() && !it->second) return core::fail("Native window of {} is unavailable", label);
  return core::ok();
}

core::Result<std::size_t> SimWindowHooks::enable_accepts_first_mouse(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  // A refused window returns here, before it is recorded, so the list holds successful calls only,
  // repeats included.
  WENDLE_TRY(check(window_label));
  first_mouse_.emplace_back(window_label);
  return view_classes_;
}

core::Status SimWindowHooks::enable_mouse_moved_events(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  if (auto s = check(window_label); !s) return s;
  mouse_moved_.emplace_back(window_label);
  return core::ok();
}

core::Status SimWindowHooks::place_window_buttons(std::string_view window_label, double left_inset,
                                                  double extra_height) {
  std::lock_guard lock(mutex_);
  if (auto s = check(window_label); !s) return s;
  placements_.push_back(ButtonPlacement{std::string(window_label), left_inset, extra_height});
  return core::ok();
}

void SimWindowHooks::set_native_window(std::string label, bool available) {
  std::lock_guard lock(mutex_);
  available_[std::move(label)] = available;
}

void SimWindowHooks::set_view_classes(std::size_t count) {
  std::lock_guard lock(mutex_);
  view_classes_ = count;
}

std::vector<std::string> SimWindowHooks::first_mouse_windows() const {
  std::lock_guard lock(mutex_);
  return first_mouse_;
}

std::vector<std::string> SimWindowHooks::mouse_moved_windows() const {
  std::lock_guard lock(mutex_);
  return mouse_moved_;
}

std::vector<SimWindowHooks::ButtonPlacement> SimWindowHooks::placements() const {
  std::lock_guard lock(mutex_);
  return placements_;
}

}  // namespace platform::sim
