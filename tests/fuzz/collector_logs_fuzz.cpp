// What the collector reads back: its day logs ("YYYY-MM-DD.jsonl", one event
// a line) and the rows of the activity store. The first byte picks the
// reader, the second the limit; the rest is the text.
//   0: the text split at "\x1e" into up to three days' logs;
//   1: the text as the raw JSON of one stored row (a NUL ends it: a text
//      literal cannot hold one), and as its analysis text.
// Every event read back writes out and reads in again unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/activity_store_event.h"
#include "native_desktop/collector_recent_events.h"

namespace {

namespace fs = std::filesystem;
using namespace wendle::native_desktop;

void check_round_trip(const DesktopActivityEvent& event) {
  const std::string line = write_desktop_activity_event_json(event);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const auto again = read_desktop_activity_event(line);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(write_desktop_activity_event_json(*again) == line);
}

const fs::path& database() {
  static const fs::path db = [] {
    const fs::path p = fuzz::run_folder() / "collector" / "desktop-activity.sqlite3";
    fs::create_directories(p.parent_path());
    FUZZ_CHECK(ensure_activity_schema(p).has_value());
    return p;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = effective_recent_events_limit(data[1] % 120);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 2) {
    case 0: {
      const fs::path events = fuzz::run_folder() / "events";
      std::error_code ec;
      fs::remove_all(events, ec);
      fs::create_directories(events);
      std::string_view rest = text;
      for (int day = 1; day <= 3 && !rest.empty(); ++day) {
        const auto cut = rest.find('\x1e');
        std::ofstream(events / ("2026-01-0" + std::to_string(day) + ".jsonl"), std::ios::binary) << rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      }
      const auto read = read_event_logs(events, limit);
      // A log that is not UTF-8 is refused as a whole, the way the logs have
      // always been read; anything else is read line by line.
      if (!read) {
        FUZZ_CHECK(read.error().text().find("stream did not contain valid UTF-8") != std::string::npos);
        break;
      }
      FUZZ_CHECK(read->size() <= limit);
      for (const auto& event : *read) check_round_trip(event);
      break;
    }
    case 1: {
      const std::string raw(text.substr(0, text.find('\0')));
      const fs::path& db = database();
      // The row goes in as the statement text a migration writes, with the
      // literal quoting under test: it must come back byte for byte.
      FUZZ_CHECK(run_sqlite_script(db, "DELETE FROM desktop_activity_events;").has_value());
      const std::string insert =
          "INSERT INTO desktop_activity_events (id, captured_at_ms, app_name, fingerprint, raw_json, analyze_text) "
          "VALUES ('row-1', 1, 'App', 'f', " +
          sql_text_literal(raw) + ", " + sql_text_literal(raw) + ");";
      FUZZ_CHECK(run_sqlite_script(db, insert).has_value());
      const auto rows = read_recent_activity_rows(db, limit);
      FUZZ_CHECK(rows.has_value() && rows->size() == 1);
      FUZZ_CHECK((*rows)[0].raw_json == raw);
      FUZZ_CHECK((*rows)[0].analyze_text == raw);
      if (auto event = read_desktop_activity_event((*rows)[0].raw_json)) check_round_trip(*event);
      break;
    }
  }
  return 0;
}
