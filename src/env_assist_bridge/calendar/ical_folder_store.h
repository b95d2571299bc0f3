#pragma once
// The user's calendars as a folder of iCalendar files: every "*.ics" file in
// the folder is one calendar (its identifier is the file name without ".ics",
// its title the file's X-WR-CALNAME, else that identifier), and the first
// writable calendar in name order takes new events. Repeating events are
// expanded over the asked range; changing one occurrence writes an override
// (RECURRENCE-ID), removing one adds an exception date (EXDATE). Each file is
// read and indexed once per version on disk; a write splices the text of the
// one event it changes into the file's bytes and replaces the file at once
// (write, then rename).
//
// The folder missing means access was never asked for; asking creates it with
// an empty calendar "calendar.ics". iCalendar keeps whole seconds: the
// milliseconds of a time ride in a parameter of its property.
#include <filesystem>
#include <memory>

#include "env_assist_bridge/calendar/calendar_store.h"

namespace wendle {

class IcalFolderCalendarStore : public CalendarStore {
 public:
  explicit IcalFolderCalendarStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  void prepare(const std::function<bool()>& stop_requested) override;
  core::Result<std::int64_t> authorization_status() override;
  core::Status request_access(std::function<void(bool)> completion) override;
  core::Result<std::vector<StoredCalendar>> calendars() override;
  core::Result<std::optional<std::string>> default_calendar_id() override;
  core::Result<std::vector<StoredEvent>> events_in_range(std::int64_t fromMs, std::int64_t toMs,
                                                         const std::optional<std::string>& calendarId,
                                                         OccurrenceLimit limit = {}) override;
  core::Result<std::optional<StoredEvent>> event_with_identifier(const std::string& eventId) override;
  core::Result<StoredEvent> save_new_event(const std::string& calendarId, const EventPatch& patch) override;
  core::Result<StoredEvent> save_occurrence(const StoredEvent& occurrence, const EventPatch& patch) override;
  core::Status remove_occurrence(const StoredEvent& occurrence) override;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<class IcalParseCache> cache_;
};

// "tolvane/calendars" under XDG_DATA_HOME, else under ".local/share" in HOME.
std::filesystem::path default_calendar_folder();

}  // namespace wendle
