#pragma once
// Simulated macOS-only services: the terminate hook, the workspace and the
// native window hooks, each scriptable by tests.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/terminate_hook.h"
#include "platform/window_hooks.h"
#include "platform/workspace.h"

namespace platform::sim {

class SimTerminateHook final : public TerminateHook {
 public:
  core::Result<TerminateHookInstall> install(TerminateDecider decider) override;
  core::Status reply(bool terminate) override;

  // Scripting.
  void set_has_delegate(bool has);            // no delegate: install fails
  void set_already_answers(bool answers);      // install replaces an existing answer
  // The system asks to terminate: Now when nothing is installed.
  TerminateReply request_terminate();
  bool pending() const;                        // a Later answer still waits for its reply
  std::vector<bool> replies() const;

 private:
  mutable std::mutex mutex_;
  TerminateDecider decider_;
  bool has_delegate_ = true;
  bool already_answers_ = false;
  bool pending_ = false;
  std::vector<bool> replies_;
};

class SimWorkspace final : public Workspace {
 public:
  core::Result<std::optional<RunningApplication>> frontmost_application() override;
  core::Status observe_power_off(std::function<void()> observer) override;
  core::Status observe_activation(std::function<void()> observer) override;

  // Scripting.
  void set_frontmost(std::optional<RunningApplication> app);
  void fail_frontmost(std::optional<std::string> error);
  void activate(RunningApplication app);  // becomes frontmost, observers run
  void announce_power_off();

 private:
  mutable std::mutex mutex_;
  std::optional<RunningApplication> frontmost_;
  std::optional<std::string> frontmost_error_;
  std::vector<std::function<void()>> power_off_;
  std::vector<std::function<void()>> activation_;
};

class SimWindowHooks final : public WindowHooks {
 public:
  core::Result<std::size_t> enable_accepts_first_mouse(std::string_view window_label) override;
  core::Status enable_mouse_moved_events(std::string_view window_label) override;
  core::Status place_window_buttons(std::string_view window_label, double left_inset,
                                    double extra_height) override;

  struct ButtonPlacement {
    std::string window;
    double left_inset;
    double extra_height;
  };
  // Scripting.
  void set_native_window(std::string label, bool available);  // windows are available unless marked
  void set_view_classes(std::size_t count);
  std::vector<std::string> first_mouse_windows() const;
  std::vector<std::string> mouse_moved_windows() const;
  std::vector<ButtonPlacement> placements() const;

 private:
  core::Status check(std::string_view label) const;

  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> available_;
  std::size_t view_classes_ = 1;
  std::vector<std::string> first_mouse_;
  std::vector<std::string> mouse_moved_;
  std::vector<ButtonPlacement> placements_;
};

}  // namespace platform::sim
