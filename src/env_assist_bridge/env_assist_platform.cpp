/*
 * Forwards permission checks, permission requests and calendar calls from the bridge to two
 * members: the shared probes and the calendar that this object holds by value. Most calls pass
 * straight through with their result unchanged. The exceptions are the input monitoring check,
 * which refuses codes outside its range, and the two automation calls, which trim their target and
 * refuse a blank one before a probe runs.
 */
#include "env_assist_bridge/env_assist_platform.h"

#include "env_assist_bridge/bridge_text.h"

namespace wendle {

// The probes pointer must not be null: the permission methods dereference it without a check. Both
// arguments are taken by value and moved into the members.
EnvAssistPlatform::EnvAssistPlatform(std::shared_ptr<platform::PermissionProbes> probes,
                                     EnvAssistCalendar::StoreFactory calendar_store)
    : probes_(std::move(probes)), calendar_(std::move(calendar_store)) {}

core::Result<bool> EnvAssistPlatform::is_accessibility_trusted() { return probes_->is_accessibility_trusted(); }

core::Result<bool> EnvAssistPlatform::preflight_screen_capture_access() {
  return probes_->preflight_screen_capture_access();
}

core::Result<std::int32_t> EnvAssistPlatform::check_input_monitoring_access() {
  const std::int32_t code = probes_->check_input_monitoring_access();
  // Callers can rely on a successful result being 0, 1 or 2: a probe code of 3 or -1 becomes an
  // error that quotes the number.
  if (code < 0 || code > 2) return core::fail("unexpected IOHIDCheckAccess code: {}", code);
  return code;
}

core::Result<std::int32_t> EnvAssistPlatform::check_automation_permission(std::string_view target_bundle_id) {
  // Trimming comes before the empty test so that a target of only spaces fails here too and never
  // reaches the probe.
  const std::string_view target = trim_unicode_white_space(target_bundle_id);
  if (target.empty()) return core::fail("target_bundle_id must not be empty");
  return probes_->check_automation_permission(target);
}

core::Result<bool> EnvAssistPlatform::prompt_accessibility_trust() { return probes_->prompt_accessibility_trust(); }

core::Result<bool> EnvAssistPlatform::request_screen_capture_access() {
  return probes_->request_screen_capture_access();
}

core::Result<bool> EnvAssistPlatform::request_input_monitoring_access() {
  return probes_->request_input_monitoring_access();
}

core::Result<std::int32_t> EnvAssistPlatform::request_automation_permission(std::string_view target_bundle_id) {
  const std::string_view target = trim_unicode_white_space(target_bundle_id);
  // Refused before the request is made, so a blank target cannot lead to a prompt.
  if (target.empty()) return core::fail("target_bundle_id must not be empty");
  return probes_->request_automation_permission(target);
}

// The header's default argument is an empty function, so stop_requested may hold nothing to call.
void EnvAssistPlatform::prepare_calendar(const std::function<bool()>& stop_requested) {
  calendar_.prepare_store(stop_requested);
}

core::Result<std::int64_t> EnvAssistPlatform::get_calendar_authorization_status() {
  return calendar_.get_calendar_authorization_status();
}

// The status returned here carries no answer from the user; that is read separately through
// get_calendar_request_answer.
core::Status EnvAssistPlatform::request_calendar_access() { return calendar_.request_calendar_access(); }

int EnvAssistPlatform::get_calendar_request_answer() const { return calendar_.get_calendar_request_answer(); }

core::Result<std::vector<CalendarEventSummary>> EnvAssistPlatform::read_calendar_events(std::int64_t fromMs,
                                                                                        std::int64_t toMs) {
  return calendar_.read_calendar_events(fromMs, toMs);
}

core::Result<std::vector<CalendarSummary>> EnvAssistPlatform::list_calendars() { return calendar_.list_calendars(); }

core::Result<std::vector<CalendarItem>> EnvAssistPlatform::read_calendar_items(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId, std::uint64_t limit) {
  return calendar_.read_calendar_items(fromMs, toMs, calendarId, limit);
}

core::Result<CalendarItem> EnvAssistPlatform::read_calendar_event(const std::string& eventId,
                                                                  std::optional<std::int64_t> occurrenceMs) {
  return calendar_.read_calendar_event(eventId, occurrenceMs);
}

core::Result<CalendarWriteOutcome> EnvAssistPlatform::change_calendar_event(const CalendarWriteCommand& command) {
  return calendar_.change_calendar_event(command);
}

}  // namespace wendle
