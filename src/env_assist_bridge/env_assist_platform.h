#pragma once
// The platform object the bridge routes call: the permission probes and the
// calendar operations, sixteen operations owned by the bridge thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "env_assist_bridge/calendar/env_assist_calendar.h"
#include "platform/permission_probes.h"

namespace wendle {

class EnvAssistPlatform {
 public:
  EnvAssistPlatform(std::shared_ptr<platform::PermissionProbes> probes, EnvAssistCalendar::StoreFactory calendar_store);

  // Permission probes.
  core::Result<bool> is_accessibility_trusted();
  core::Result<bool> preflight_screen_capture_access();
  // 0 granted, 1 denied, 2 unknown; any other code is an error.
  core::Result<std::int32_t> check_input_monitoring_access();
  core::Result<std::int32_t> check_automation_permission(std::string_view target_bundle_id);
  core::Result<bool> prompt_accessibility_trust();
  core::Result<bool> request_screen_capture_access();
  core::Result<bool> request_input_monitoring_access();
  core::Result<std::int32_t> request_automation_permission(std::string_view target_bundle_id);

  // Calendar operations. The first makes the store and indexes its
  // calendars ahead of the first request, on a thread of its own.
  void prepare_calendar(const std::function<bool()>& stop_requested = {});
  // See EnvAssistCalendar: whether the read-ahead has ended, and the wait
  // for it that the shutdown releases.
  bool calendar_prepared() const;
  void skip_calendar_preparation();
  bool wait_calendar_prepared();
  void release_calendar_waits();
  core::Result<std::int64_t> get_calendar_authorization_status();
  core::Status request_calendar_access();
  int get_calendar_request_answer() const;
  core::Result<std::vector<CalendarEventSummary>> read_calendar_events(std::int64_t fromMs, std::int64_t toMs);
  core::Result<std::vector<CalendarSummary>> list_calendars();
  core::Result<std::vector<CalendarItem>> read_calendar_items(std::int64_t fromMs, std::int64_t toMs,
                                                              const std::optional<std::string>& calendarId,
                                                              std::uint64_t limit);
  core::Result<CalendarItem> read_calendar_event(const std::string& eventId, std::optional<std::int64_t> occurrenceMs);
  core::Result<CalendarWriteOutcome> change_calendar_event(const CalendarWriteCommand& command);

 private:
  std::shared_ptr<platform::PermissionProbes> probes_;
  EnvAssistCalendar calendar_;
};

}  // namespace wendle
