// The answers the calendar gave before its files were indexed, over a table
// of ranges, limits, series, moved occurrences and zones, must stay the same.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "calendar_rows.h"
#include "calendar_test_home.h"
#include "env_assist_bridge/calendar/env_assist_calendar.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using calendar_test::item_row;

// Each row of the table is a question with its recorded answer. One store serves the whole table,
// so an answer must not depend on which questions came before it.
TEST(IcalAnswers, IndexedFilesAnswerAsBefore) {
  // Built first and so destroyed last: the folder is removed after the store that reads from it is
  // gone.
  calendar_test::TempHome home("ical-answers");
  const fs::path root = home.path();
  // Fixes the local zone, so that the machine's own setting cannot shift the answers.
  calendar_test::LocalZone zone("UTC");
  const fs::path fixtures = fs::path(WENDLE_SOURCE_DIR) / "tests/fixtures/calendar/answers";
  const fs::path folder = root / "calendars";
  fs::create_directories(folder);
  fs::copy_file(fixtures / "home.ics", folder / "home.ics");
  fs::copy_file(fixtures / "work.ics", folder / "work.ics");
  std::ifstream in(fixtures / "answers.json");
  const json table = json::parse(in);
  // A null table would give the loop no rows, and the test would pass without asking anything.
  ASSERT_TRUE(table.is_array());

  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistCalendar calendar(
      [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  for (const auto& q : table) {
    SCOPED_TRACE(q.dump());
    const std::string op = q["op"];
    json got;
    if (op == "items") {
      std::optional<std::string> id;
      // A row without calendarId asks for the items of no particular calendar.
      if (q.contains("calendarId")) id = q["calendarId"].get<std::string>();
      auto items = calendar.read_calendar_items(q["fromMs"], q["toMs"], id, q["limit"]);
      ASSERT_TRUE(items) << items.error();
      got = json::array();
      for (const auto& i : *items) got.push_back(item_row(i));
      EXPECT_EQ(got, q["items"]);
    } else if (op == "events") {
      auto events = calendar.read_calendar_events(q["fromMs"], q["toMs"]);
      ASSERT_TRUE(events) << events.error();
      got = json::array();
      // Rows are compared as arrays, so the order of the events counts too.
      for (const auto& e : *events) got.push_back(json::array({e.id, e.title, e.startMs, e.endMs}));
      EXPECT_EQ(got, q["items"]);
    } else {
      std::optional<std::int64_t> at;
      if (q.contains("occurrenceMs")) at = q["occurrenceMs"].get<std::int64_t>();
      auto item = calendar.read_calendar_event(q["eventId"], at);
      // A row with an error expects a refusal with exactly that text; otherwise every field of the
      // item must match.
      if (q.contains("error")) {
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().text(), q["error"].get<std::string>());
      } else {
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item_row(*item), q["item"]);
      }
    }
  }
}

}  // namespace
