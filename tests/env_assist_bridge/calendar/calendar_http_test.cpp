#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <libical/ical.h>

#include "calendar_file_events.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"
#include "tests/env_assist_bridge/bridge_test_support.h"

namespace {

namespace fs = std::filesystem;
using bridge_test::post;
using bridge_test::send_request;

constexpr std::int64_t kMonday = 1'704'103'200'000;  // 2024-01-01T10:00:00Z
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kWeek = 7 * 86'400'000LL;

const char* kTeam =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Team\r\n"
    "BEGIN:VEVENT\r\nUID:sync\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T103000Z\r\n"
    "RRULE:FREQ=WEEKLY\r\nSUMMARY:Team sync\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

using calendar_test::read_file;
using calendar_test::reread;

class CalendarOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = home_.path() / "calendars";
    fs::create_directories(folder_);
    std::ofstream(folder_ / "team.ics", std::ios::binary) << kTeam;
    bridge_ = bridge_test::start_bridge(std::make_shared<wendle::IcalFolderCalendarStore>(folder_));
  }

  // POSTs a JSON body; the answer's status and parsed body.
  std::pair<int, nlohmann::json> call(const std::string& path, const nlohmann::json& body) {
    const auto answer = send_request(bridge_.handle.port, post(bridge_.handle, path, body.dump()));
    EXPECT_TRUE(answer.answered) << path;
    return {answer.status, answer.body.empty() ? nlohmann::json() : nlohmann::json::parse(answer.body)};
  }

  std::vector<std::pair<std::int64_t, std::string>> items(std::int64_t from, std::int64_t to) {
    auto [status, body] = call("/v1/read/calendar-items", {{"fromMs", from}, {"toMs", to}});
    EXPECT_EQ(status, 200) << body.dump();
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& e : body["events"]) out.emplace_back(e["startMs"].get<std::int64_t>(), e["title"].get<std::string>());
    return out;
  }

  bridge_test::TempHome home_;
  fs::path folder_;
  bridge_test::TestBridge bridge_;
};

TEST_F(CalendarOverHttp, CreateReadUpdateOneOccurrenceDelete) {
  // Create a single event in the calendar.
  auto [created_status, created] =
      call("/v1/write/calendar-event", {{"op", "create"},
                                        {"calendarId", "team"},
                                        {"title", "Retro"},
                                        {"startMs", kMonday + 4 * kHour},
                                        {"endMs", kMonday + 5 * kHour},
                                        {"location", "Room 2"},
                                        {"notes", "bring notes"}});
  ASSERT_EQ(created_status, 200) << created.dump();
  const std::string retro_id = created["event"]["id"];
  EXPECT_EQ(created["event"]["calendar"], "Team");
  EXPECT_EQ(created["event"]["recurring"], false);

  // Read it back, alone and in the listing beside the repeating event.
  auto [read_status, read] = call("/v1/read/calendar-event", {{"eventId", retro_id}});
  ASSERT_EQ(read_status, 200);
  EXPECT_EQ(read["event"], created["event"]);
  EXPECT_EQ(items(kMonday, kMonday + kWeek + kHour),
            (std::vector<std::pair<std::int64_t, std::string>>{
                {kMonday, "Team sync"}, {kMonday + 4 * kHour, "Retro"}, {kMonday + kWeek, "Team sync"}}));

  // Change the second occurrence of the repeating event only.
  auto [update_status, updated] = call("/v1/write/calendar-event", {{"op", "update"},
                                                                    {"eventId", "sync"},
                                                                    {"occurrenceMs", kMonday + kWeek},
                                                                    {"title", "Team sync (moved)"},
                                                                    {"startMs", kMonday + kWeek + kHour}});
  ASSERT_EQ(update_status, 200) << updated.dump();
  EXPECT_EQ(updated["event"]["endMs"], kMonday + kWeek + kHour + kHour / 2);
  EXPECT_EQ(updated["event"]["recurring"], true);

  // Delete the third occurrence.
  auto [delete_status, deleted] =
      call("/v1/write/calendar-event", {{"op", "delete"}, {"eventId", "sync"}, {"occurrenceMs", kMonday + 2 * kWeek}});
  ASSERT_EQ(delete_status, 200) << deleted.dump();
  EXPECT_EQ(deleted, (nlohmann::json{{"deleted", true}, {"title", "Team sync"}}));

  EXPECT_EQ(items(kMonday + kWeek, kMonday + 4 * kWeek),
            (std::vector<std::pair<std::int64_t, std::string>>{{kMonday + kWeek + kHour, "Team sync (moved)"},
                                                               {kMonday + 3 * kWeek, "Team sync"}}));

  // The file, as libical reads it: the series with one exception date, one
  // override for the changed occurrence, and the new event.
  const auto file = reread(folder_ / "team.ics");
  ASSERT_EQ(file.size(), 3u);
  const auto& series = file[0];
  EXPECT_EQ(series.uid, "sync");
  EXPECT_TRUE(series.ruled);
  EXPECT_EQ(series.summary, "Team sync");
  EXPECT_EQ(series.exdates, (std::vector<std::int64_t>{kMonday + 2 * kWeek}));
  const auto& retro = file[1];
  EXPECT_EQ(retro.uid, retro_id);
  EXPECT_EQ(retro.location, "Room 2");
  const auto& moved = file[2];
  EXPECT_EQ(moved.uid, "sync");
  EXPECT_FALSE(moved.ruled);
  EXPECT_EQ(moved.recurrence_id, kMonday + kWeek);
  EXPECT_EQ(moved.start, kMonday + kWeek + kHour);
  EXPECT_EQ(moved.summary, "Team sync (moved)");

  // Deleting the single event removes it from the file.
  auto [gone_status, gone] = call("/v1/write/calendar-event", {{"op", "delete"}, {"eventId", retro_id}});
  ASSERT_EQ(gone_status, 200);
  EXPECT_EQ(gone["title"], "Retro");
  EXPECT_EQ(reread(folder_ / "team.ics").size(), 2u);
  EXPECT_EQ(call("/v1/read/calendar-event", {{"eventId", retro_id}}),
            std::make_pair(404, nlohmann::json{{"error", "event_not_found"}}));

  // Times no calendar file holds are the caller's error, and nothing is
  // written for them.
  const std::string before = read_file(folder_ / "team.ics");
  EXPECT_EQ(call("/v1/write/calendar-event", {{"op", "create"},
                                              {"calendarId", "team"},
                                              {"title", "Far"},
                                              {"startMs", std::numeric_limits<std::int64_t>::min()},
                                              {"endMs", std::numeric_limits<std::int64_t>::max()}}),
            std::make_pair(400, nlohmann::json{{"error", "event_time_out_of_range"}}));
  EXPECT_EQ(read_file(folder_ / "team.ics"), before);
}

TEST_F(CalendarOverHttp, AccessIsAskedForByCreatingTheFolder) {
  fs::remove_all(folder_);
  EXPECT_EQ(call("/v1/passive/calendar", nlohmann::json::object()),
            std::make_pair(200, nlohmann::json{{"answer", nullptr}, {"raw", 0}, {"status", 0}}));
  EXPECT_EQ(call("/v1/read/calendars", nlohmann::json::object()),
            std::make_pair(403, nlohmann::json{{"error", "calendar_not_authorized"}, {"status", 0}}));
  EXPECT_EQ(call("/v1/grant/calendar", nlohmann::json::object()),
            std::make_pair(200, nlohmann::json{{"requested", true}}));
  EXPECT_EQ(call("/v1/passive/calendar", nlohmann::json::object()),
            std::make_pair(200, nlohmann::json{{"answer", true}, {"raw", 3}, {"status", 3}}));
  auto [status, calendars] = call("/v1/read/calendars", nlohmann::json::object());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(calendars, (nlohmann::json{{"calendars", {{{"id", "calendar"}, {"isDefault", true}, {"title", "Calendar"},
                                                       {"writable", true}}}}}));
}

}  // namespace

namespace {

// A folder store whose read-ahead waits until the test lets it go, or the
// shutdown stops it. With `reads_held`, its reads wait too, as they wait for
// a calendar that is being indexed.
class HeldReadAhead final : public wendle::IcalFolderCalendarStore {
 public:
  explicit HeldReadAhead(const fs::path& folder, bool reads_held = false)
      : IcalFolderCalendarStore(folder), reads_held_(reads_held) {}
  void prepare(const std::function<bool()>& stop_requested) override {
    {
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      while (!released_ && !(stop_requested && stop_requested())) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
      }
    }
    IcalFolderCalendarStore::prepare(stop_requested);
  }
  core::Result<std::vector<wendle::StoredCalendar>> calendars() override {
    wait_released();
    return IcalFolderCalendarStore::calendars();
  }
  core::Result<std::vector<wendle::StoredEvent>> events_in_range(std::int64_t fromMs, std::int64_t toMs,
                                                                 const std::optional<std::string>& calendarId,
                                                                 wendle::OccurrenceLimit limit) override {
    wait_released();
    return IcalFolderCalendarStore::events_in_range(fromMs, toMs, calendarId, limit);
  }
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void wait_released() {
    if (!reads_held_) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
  }

  const bool reads_held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// A request sent whole on a connection of its own; its answer is read later.
class PendingRequest {
 public:
  PendingRequest(std::uint16_t port, const std::string& request) : fd_(bridge_test::connect_loopback(port)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd_, SHUT_WR);
  }
  ~PendingRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Everything up to the bridge's end of the connection.
  bridge_test::RawAnswer answer() {
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    return bridge_test::parse_answer(raw);
  }

 private:
  int fd_;
};

// The team calendar in a folder of `home`, its read-ahead held.
std::shared_ptr<HeldReadAhead> held_team_calendar(const bridge_test::TempHome& home, bool reads_held = false) {
  const fs::path folder = home.path() / "calendars";
  fs::create_directories(folder);
  std::ofstream(folder / "team.ics", std::ios::binary) << kTeam;
  return std::make_shared<HeldReadAhead>(folder, reads_held);
}

std::string one_week_listing(const wendle::EnvAssistBridgeHandle& handle) {
  return post(handle, "/v1/read/calendar-items", nlohmann::json{{"fromMs", kMonday}, {"toMs", kMonday + kWeek}}.dump());
}

}  // namespace

// The calendars are read ahead beside the bridge: a route that needs none
// answers while the read-ahead still runs.
TEST(CalendarReadAhead, RoutesWithoutCalendarsDoNotWaitForIt) {
  bridge_test::TempHome home;
  auto store = held_team_calendar(home);
  auto bridge = bridge_test::start_bridge(store);
  store->wait_started();
  const auto screen = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/screen", "{}"));
  EXPECT_EQ(screen.status, 200) << screen.raw;
  const auto status = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/calendar", "{}"));
  EXPECT_EQ(status.status, 200) << status.raw;
  store->release();
  const auto listed = send_request(
      bridge.handle.port,
      post(bridge.handle, "/v1/read/calendar-items",
           nlohmann::json{{"fromMs", kMonday}, {"toMs", kMonday + kWeek}}.dump()));
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["events"].size(), 1u);
}

// A calendar request that waits for its calendar to be indexed holds its
// connection but not the bridge: sent first, it is read first, and the
// routes behind it, calendar access included, answer while it waits; it
// answers once the calendar is indexed.
TEST(CalendarReadAhead, ACalendarRequestWaitsWithoutHoldingTheBridge) {
  bridge_test::TempHome home;
  auto store = held_team_calendar(home, /*reads_held=*/true);
  auto bridge = bridge_test::start_bridge(store);
  store->wait_started();
  PendingRequest listing(bridge.handle.port, one_week_listing(bridge.handle));
  const auto screen = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/screen", "{}"));
  EXPECT_EQ(screen.status, 200) << screen.raw;
  const auto status = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/calendar", "{}"));
  EXPECT_EQ(status.status, 200) << status.raw;
  store->release();
  const auto listed = listing.answer();
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["events"].size(), 1u);
  // Indexed now: answered on the bridge's thread, as before the wait.
  const auto again = send_request(bridge.handle.port, one_week_listing(bridge.handle));
  EXPECT_EQ(again.body, listed.body);
}

// A shutdown while a calendar request waits ends it: every worker of the
// bridge is joined within the bound and the connection is closed.
TEST(CalendarReadAhead, AShutdownEndsACalendarRequestThatWaits) {
  bridge_test::TempHome home;
  auto store = held_team_calendar(home);
  core::Workers owner;
  auto bridge = bridge_test::start_bridge(store, {}, owner);
  store->wait_started();
  PendingRequest listing(bridge.handle.port, one_week_listing(bridge.handle));
  // Answered after the listing was read: the listing is waiting.
  const auto screen = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/screen", "{}"));
  EXPECT_EQ(screen.status, 200) << screen.raw;
  const auto report = owner.shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(report.left.empty()) << report.left.front();
  for (const char* worker : {"env-assist-bridge", "env-assist-calendar-answers", "env-assist-calendar-read-ahead"}) {
    EXPECT_NE(std::find(report.joined.begin(), report.joined.end(), worker), report.joined.end()) << worker;
  }
  EXPECT_EQ(listing.answer().raw, "");
}
