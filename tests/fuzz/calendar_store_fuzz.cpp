// The iCalendar folder store over a small folder: the input is one ".ics"
// file beside a fixed, well-formed one. It is read the way the bridge's
// calendar routes read it, with the widest spans and the largest limit they
// allow, and one found occurrence is changed and removed.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "env_assist_bridge/env_assist_platform.h"
#include "env_assist_calendar/ical_folder_store.h"
#include "fuzz_support.h"

namespace {

constexpr std::int64_t kFrom = 1767225600000;           // 2026-01-01T00:00:00Z
constexpr std::int64_t kHourMs = 3'600'000;             // widest span of an events read
constexpr std::int64_t kItemsSpanMs = 400LL * 86'400'000;  // widest span of an items read
constexpr std::uint64_t kItemsLimit = 200;

constexpr std::string_view kFixedCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\nX-WR-CALNAME:Home\r\n"
    "BEGIN:VEVENT\r\nUID:fixed-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T003000Z\r\n"
    "DTEND:20260101T010000Z\r\nSUMMARY:Fixed\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz::run_folder() / "calendars";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  write_file(folder / "home.ics", kFixedCalendar);
  write_file(folder / "work.ics", std::string_view(reinterpret_cast<const char*>(data), size));

  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });

  (void)platform.list_calendars();
  (void)platform.read_calendar_events(kFrom, kFrom + kHourMs);
  auto items = platform.read_calendar_items(kFrom, kFrom + kItemsSpanMs, std::nullopt, kItemsLimit);
  if (!items) return 0;
  FUZZ_CHECK(items->size() <= kItemsLimit);
  for (const auto& item : *items) {
    if (item.calendarId != "work") continue;
    const std::optional<std::int64_t> occurrence =
        item.recurring ? std::optional<std::int64_t>(item.startMs) : std::nullopt;
    (void)platform.read_calendar_event(item.id, occurrence);
    wendle::CalendarUpdate update{item.id, occurrence, {}};
    update.patch.title = "Moved";
    update.patch.startMs = kFrom + kHourMs;
    update.patch.endMs = kFrom + 2 * kHourMs;
    (void)platform.change_calendar_event(update);
    (void)platform.change_calendar_event(wendle::CalendarDelete{item.id, occurrence});
    break;
  }
  return 0;
}
