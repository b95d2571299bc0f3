/*
 * Stands in for the system's permission checks with answers held in public fields. Each probe
 * first logs its call, then returns a scripted error where one applies, or the current field. A
 * request changes the matching field only while `requests_grant` is set, so later reads see the
 * grant as they would after a user's consent. The mutex covers the call log alone; the answers are
 * plain fields.
 */
#pragma once
// Scriptable permission probes: answers are set by the test, every call is
// recorded by name (with its target for automation) in call order.
#include <mutex>
#include <string>
#include <vector>

#include "platform/permission_probes.h"

namespace platform::sim {

class PermissionProbesSim : public PermissionProbes {
 public:
  // Answers. A request that the user grants flips the matching read answer
  // when `requests_grant` is true.
  bool accessibility_trusted = false;
  bool screen_capture_access = false;
  std::int32_t input_monitoring_code = kInputAccessUnknown;
  std::optional<bool> listen_event_access = false;
  // A grant also writes 0, so a test that wants to see a request change something must start from
  // another status.
  std::int32_t automation_status = 0;
  bool requests_grant = false;

  // Scripted failures: a non-empty text makes the call fail with it.
  std::string accessibility_prompt_error;
  // Shared by the check and the request, so both fail while it is set.
  std::string automation_error;

  bool is_accessibility_trusted() override {
    record("is_accessibility_trusted");
    return accessibility_trusted;
  }
  core::Result<bool> prompt_accessibility_trust() override {
    record("prompt_accessibility_trust");
    // The call is already logged, but a scripted failure leaves the trust answer as it was, even
    // with `requests_grant` set.
    if (!accessibility_prompt_error.empty()) return core::fail(accessibility_prompt_error);
    if (requests_grant) accessibility_trusted = true;
    return accessibility_trusted;
  }
  bool preflight_screen_capture_access() override {
    record("preflight_screen_capture_access");
    return screen_capture_access;
  }
  bool request_screen_capture_access() override {
    record("request_screen_capture_access");
    if (requests_grant) screen_capture_access = true;
    return screen_capture_access;
  }
  std::int32_t check_input_monitoring_access() override {
    record("check_input_monitoring_access");
    return input_monitoring_code;
  }
  bool request_input_monitoring_access() override {
    record("request_input_monitoring_access");
    if (requests_grant) input_monitoring_code = kInputAccessGranted;
    return input_monitoring_code == kInputAccessGranted;
  }
  std::optional<bool> preflight_listen_event_access() override {
    record("preflight_listen_event_access");
    return listen_event_access;
  }
  std::optional<bool> request_listen_event_access() override {
    record("request_listen_event_access");
    // This tests whether an answer is present, not whether it is true: false becomes true, while
    // nullopt stays nullopt even when requests are granted.
    if (requests_grant && listen_event_access) listen_event_access = true;
    return listen_event_access;
  }
  core::Result<std::int32_t> check_automation_permission(std::string_view target) override {
    record("check_automation_permission " + std::string(target));
    if (!automation_error.empty()) return core::fail(automation_error);
    return automation_status;
  }
  core::Result<std::int32_t> request_automation_permission(std::string_view target) override {
    record("request_automation_permission " + std::string(target));
    if (!automation_error.empty()) return core::fail(automation_error);
    if (requests_grant) automation_status = 0;
    return automation_status;
  }

  // A copy taken under the lock, so it does not grow with later calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace platform::sim
