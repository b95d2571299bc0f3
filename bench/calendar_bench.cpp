// Calendar routes over a folder of 1,000 events, 50 of them repeating (every
// minute to every year, some since the 1960s), called as the bridge calls
// them, after the read-ahead the bridge runs beside it when it starts. Goal: every
// request answers in under 50 ms, the first one included. Then authorised
// requests over loopback while other clients hold connections to the bridge
// open (goal: under 100 ms each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_client.h"
#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "platform/sim/permission_probes_sim.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Writes the UTC form of iCalendar times: 1,717,236,900 becomes 20240601T101500Z. Times before
// 1970 are negative here and work as well, which the series that are 60 years old need.
std::string stamp(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

constexpr std::int64_t kNow = 1'717'236'900;  // 2024-06-01 10:15 UTC

// Writes four files of 250 events. The content depends on nothing but kNow, so each run reads the
// same folder, and the requests in main can rely on what a given id is.
void write_folder(const fs::path& folder) {
  fs::create_directories(folder);
  const char* rules[] = {"FREQ=MINUTELY", "FREQ=MINUTELY;INTERVAL=15", "FREQ=HOURLY", "FREQ=HOURLY;INTERVAL=5",
                         "FREQ=DAILY", "FREQ=DAILY;INTERVAL=3", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=2",
                         "FREQ=MONTHLY;BYMONTHDAY=1,15", "FREQ=MONTHLY;BYDAY=-1FR", "FREQ=YEARLY",
                         "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=MINUTELY;INTERVAL=7;COUNT=9000000",
                         "FREQ=DAILY;UNTIL=20300101T000000Z"};
  // Series take their age from this list and their rule from the one above, both by series number.
  // As 5 ages and 14 rules share no factor, the 50 series get 50 different pairs. With 15 rules
  // there would be just 15 pairs.
  const int years_ago[] = {60, 34, 20, 5, 1};
  for (int file = 0; file < 4; ++file) {
    std::ofstream out(folder / ("cal" + std::to_string(file) + ".ics"), std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Calendar " << file << "\r\n";
    for (int i = 0; i < 250; ++i) {
      // Numbers run on across the files, so ids are unique in the folder: the third file begins
      // with ev-500.
      const int n = file * 250 + i;
      const bool repeating = n % 20 == 0;  // 50 of 1,000
      // Series begin whole years of 365 days back: ev-0 starts 60 such years before kNow, in June
      // 1964, at 10:15. Single events begin 200 days before kNow and follow every 35,000 seconds,
      // so the last one lies about 204 days after it. Every event lasts half an hour.
      const std::int64_t start =
          repeating ? kNow - std::int64_t{years_ago[(n / 20) % 5]} * 365 * 86400 + (n % 60) * 60
                    : kNow - 200 * 86400 + std::int64_t{n} * 35'000;
      out << "BEGIN:VEVENT\r\nUID:ev-" << n << "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" << stamp(start)
          << "\r\nDTEND:" << stamp(start + 1800) << "\r\nSUMMARY:Event " << n << "\r\nLOCATION:Room " << n % 9 << "\r\n";
      // n / 20 is the number of the series. ev-500 is series 25 and takes rule 25 % 14 = 11, the
      // last Sunday of March each year.
      if (repeating) out << "RRULE:" << rules[(n / 20) % (sizeof rules / sizeof *rules)] << "\r\n";
      out << "END:VEVENT\r\n";
    }
    out << "END:VCALENDAR\r\n";
  }
}

// The times of one kind of request, one for each measured round. `status` is overwritten each time
// and so shows the last round, not a summary.
struct Figure {
  std::string name;
  std::vector<double> ms;
  int status = 0;
};

}  // namespace

// The small file that once stalled the bridge (an event from the year 226
// that lasts until 2026 and repeats every minute): a week's listing, then
// the listed occurrences read back one by one.
double bench_stalling_file(const fs::path& ics, const fs::path& root, int rounds) {
  const fs::path folder = root / "stalling";
  fs::create_directories(folder);
  // The file is copied into a folder of its own, so the store reads nothing else and the given
  // file stays untouched. copy_file throws when the source cannot be read, which ends the run.
  fs::copy_file(ics, folder / "work.ics");
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  // Done before the clock starts, so the first round does not include preparing the calendar.
  platform.prepare_calendar();
  const std::int64_t from = 1'767'225'600'000;  // 2026-01-01 UTC
  const std::string items_body = "{\"fromMs\":" + std::to_string(from) + ",\"toMs\":" +
                                 std::to_string(from + 7 * 86'400'000LL) + "}";
  Figure items{"read/calendar-items (1 week)", {}, 0};
  Figure event{"read/calendar-event (listed occurrence)", {}, 0};
  for (int round = 0; round < rounds; ++round) {
    auto t0 = steady_clock::now();
    auto listed = wendle::route_bridge_request("/v1/read/calendar-items", items_body, platform);
    items.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    items.status = listed.status;
    const auto& answer = listed.body;
    // Accepts both shapes, an object with "events" or a bare list. The check for the key has to
    // come first: on a constant JSON value, operator[] must not be used with a key that is
    // missing.
    const auto& list = answer.is_object() && answer.contains("events") ? answer["events"] : answer;
    // Without a listed occurrence there is nothing to read back. The listing's time is kept, but
    // the second figure gets none for this round.
    if (!list.is_array() || list.empty()) continue;
    // Moves on through the list from round to round, so that different occurrences are read and
    // not one answer over and over. The id and the start together name one occurrence of the
    // series.
    const auto& pick = list[static_cast<std::size_t>(round) % list.size()];
    const std::string body = nlohmann::json{{"eventId", pick["id"]}, {"occurrenceMs", pick["startMs"]}}.dump();
    // Restarted here so that picking the occurrence and building the body are not counted.
    t0 = steady_clock::now();
    auto found = wendle::route_bridge_request("/v1/read/calendar-event", body, platform);
    event.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    event.status = found.status;
  }
  double worst = 0;
  std::printf("calendar-timeout.ics (one event from the year 226, every minute, until 2026):\n");
  for (auto* f : {&items, &event}) {
    // The second figure is empty when no round listed an event, and back() on an empty vector is
    // undefined.
    if (f->ms.empty()) continue;
    std::sort(f->ms.begin(), f->ms.end());
    worst = std::max(worst, f->ms.back());
    std::printf("%-42s status %d  median %6.2f ms  worst %6.2f ms\n", f->name.c_str(), f->status,
                f->ms[f->ms.size() / 2], f->ms.back());
  }
  // main folds this into its own worst figure, so the file is held to the same 50 ms goal as the
  // generated folder.
  return worst;
}

namespace {

using bench::ask_bridge;
using bench::connect_bridge;

// The real bridge on loopback, its calendar an empty folder that is not
// there and its permissions the simulated ones.
core::Result<wendle::EnvAssistBridgeHandle> launch_bench_bridge() {
  // Only /v1/passive/screen is asked of this bridge; the generated folder in main is served by a
  // separate platform that is called directly.
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(fs::path("/nonexistent"));
  auto platform = std::make_unique<wendle::EnvAssistPlatform>(
      std::make_shared<platform::sim::PermissionProbesSim>(),
      [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  return wendle::launch_env_assist_bridge(std::move(platform));
}

}  // namespace

// Authorised requests over loopback while other clients hold connections
// open, more of them than the bridge reads at once: idle ones, heads that
// never end, unauthorised requests whose answers are never read. Goal: no
// held connection delays an authorised request by more than 100 ms.
double bench_held_connections(int rounds) {
  auto bridge = launch_bench_bridge();
  if (!bridge) {
    std::printf("held connections: the bridge did not start: %s\n", bridge.error().c_str());
    return 0;
  }
  const std::string host = "127.0.0.1:" + std::to_string(bridge->port);
  const std::string authorised = "POST /v1/passive/screen HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                 bridge->token + "\r\nContent-Length: 2\r\n\r\n{}";
  // What a held connection sends right after connecting. Nothing is read from it afterwards.
  struct Hold {
    const char* name;
    std::string sent;
  };
  const std::vector<Hold> holds = {
      {"idle", ""},
      {"head never ends", "POST /v1/passive/screen HTTP/1.1\r\nX-Pad: "},
      {"unauthorised, unread", "POST /v1/passive/screen HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
  };
  std::printf("authorised request while connections are held (%zu read at once):\n", wendle::kBridgeConnectionSlots);
  double worst = 0;
  // 0 gives the figure without held connections, against which 8 and 64 can be compared.
  for (const int count : {0, 8, 64}) {
    for (const auto& hold : holds) {
      // With nothing held the three kinds are the same, so just the first one is measured, which
      // makes seven rows in total. The test compares addresses, so the loop variable must remain a
      // reference.
      if (count == 0 && &hold != &holds.front()) continue;
      std::vector<int> held;
      for (int i = 0; i < count; ++i) {
        const int fd = connect_bridge(bridge->port);
        // A connection that cannot be made ends the filling; it is not tried again.
        if (fd < 0) break;
        (void)::send(fd, hold.sent.data(), hold.sent.size(), MSG_NOSIGNAL);
        held.push_back(fd);
      }
      Figure f{std::to_string(count) + " held (" + (count == 0 ? "none" : hold.name) + ")", {}, 0};
      for (int round = 0; round < rounds; ++round) {
        const auto t0 = steady_clock::now();
        // Each round is a whole exchange on a new connection, so the time includes connecting and
        // reading to the end. An unanswered request shows as status 0, and its time still counts.
        f.status = ask_bridge(bridge->port, authorised);
        f.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      }
      // Closed after the last round, so that the connections press on the bridge during the whole
      // measurement.
      for (int fd : held) ::close(fd);
      std::sort(f.ms.begin(), f.ms.end());
      worst = std::max(worst, f.ms.back());
      std::printf("%-42s status %d  median %6.2f ms  worst %6.2f ms\n", f.name.c_str(), f.status,
                  f.ms[f.ms.size() / 2], f.ms.back());
    }
  }
  std::printf("worst authorised request with connections held: %.1f ms (goal < 100 ms)\n", worst);
  return worst;
}

namespace {

// Sends the pieces one after another, `gap` apart; the status, or 0 when the
// connection was cut before the answer.
int ask_bridge_in_pieces(std::uint16_t port, const std::vector<std::string>& pieces, milliseconds gap) {
  const int fd = connect_bridge(port);
  if (fd < 0) return 0;
  // The same ten seconds for each recv that ask_bridge has as its default.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No pause before the first piece, so n pieces take at least n - 1 gaps: 60 pieces at 1 ms
    // spend 59 ms sleeping.
    if (i > 0) std::this_thread::sleep_for(gap);
    // A piece taken in part counts as a failure too, as the rest would follow in the wrong place.
    // Reading goes on regardless, since an answer may have been sent before the connection was
    // cut.
    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size())) break;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Skips the nine characters of "HTTP/1.1 ", so that atoi starts at the status code.
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Rounds the piece size up, so there are at most `count` pieces: 10 characters in 4 give 3, 3, 3
// and 1, while 5 in 4 give 2, 2 and 1, just three pieces. `count` must not be 0, as it is the
// divisor.
std::vector<std::string> split_in(const std::string& text, std::size_t count) {
  std::vector<std::string> pieces;
  const std::size_t size = (text.size() + count - 1) / count;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

}  // namespace

// Authorised requests while another client opens one-byte connections as
// fast as it can (each kept open until 256 newer ones are), for at most 30 s.
// Goal: every authorised request answered, none cut to make room.
void bench_connection_flood(int rounds) {
  auto bridge = launch_bench_bridge();
  if (!bridge) {
    std::printf("connection flood: the bridge did not start: %s\n", bridge.error().c_str());
    return;
  }
  const std::uint16_t port = bridge->port;
  // Computes Content-Length from the body, since small and large requests share it. It refers to
  // the local bridge and port, so it must not outlive them.
  auto authorised = [&](const std::string& body) {
    return "POST /v1/passive/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + bridge->token + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string small = authorised("{}");
  // 61,440 spaces between two braces make a body of 61,442 bytes. Spaces are allowed there in
  // JSON, so it still means an empty object and differs from the small request just in size.
  const std::string large = authorised("{" + std::string(60 * 1024, ' ') + "}");
  std::atomic<bool> flooding{true};
  std::atomic<long> opened{0};
  // A bound of its own for the flood, in case the rounds take long; after it the remaining
  // requests run without a flood.
  const auto flood_limit = steady_clock::now() + seconds(30);
  // The thread refers to locals of this function, so it must be joined before they go out of
  // scope.
  std::thread flooder([&] {
    std::deque<int> open;
    while (flooding.load() && steady_clock::now() < flood_limit) {
      const int fd = connect_bridge(port);
      if (fd < 0) continue;
      (void)::send(fd, "P", 1, MSG_NOSIGNAL);
      open.push_back(fd);
      ++opened;
      // Closes the oldest one as soon as 257 are open, so the client does not run through its own
      // descriptors.
      if (open.size() > 256) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (int fd : open) ::close(fd);
  });
  struct Shape {
    const char* name;
    std::function<int()> ask;
  };
  // The shapes differ in how the bytes arrive. In the second one the last two characters, the body
  // "{}", are cut off and sent separately. The times include the pauses between pieces, so the
  // third shape cannot take less than 59 ms.
  const std::vector<Shape> shapes = {
      {"one write", [&] { return ask_bridge(port, small); }},
      {"head, then body 5 ms later",
       [&] { return ask_bridge_in_pieces(port, {small.substr(0, small.size() - 2), "{}"}, milliseconds(5)); }},
      {"60 KB in 60 pieces, 1 ms apart", [&] { return ask_bridge_in_pieces(port, split_in(large, 60), milliseconds(1)); }},
  };
  const auto flood_start = steady_clock::now();
  // The flood is already running by now; taking its count here keeps earlier connections out of
  // the rate.
  const long opened_at_start = opened.load();
  std::printf("authorised request beside a flood of one-byte connections (%zu read at once):\n",
              wendle::kBridgeConnectionSlots);
  for (const auto& shape : shapes) {
    Figure f{shape.name, {}, 0};
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto t0 = steady_clock::now();
      const int status = shape.ask();
      // Times are kept for answered requests alone. A cut one shows up in the "answered" count and
      // not as a misleadingly short time.
      if (status == 200) {
        ++answered;
        f.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      }
    }
    std::sort(f.ms.begin(), f.ms.end());
    std::printf("%-42s answered %2d of %2d  median %7.2f ms  worst %7.2f ms\n", f.name.c_str(), answered, rounds,
                f.ms.empty() ? 0.0 : f.ms[f.ms.size() / 2], f.ms.empty() ? 0.0 : f.ms.back());
  }
  const double flood_s = duration<double>(steady_clock::now() - flood_start).count();
  // Must come before the join, which would otherwise last until the flood's 30 seconds are over.
  flooding = false;
  flooder.join();
  std::printf("flood: %.0f connections a second\n", static_cast<double>(opened.load() - opened_at_start) / flood_s);
}

int main(int argc, char** argv) {
  char pattern[] = "/tmp/calendar-bench-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
  // and not a pointer to a literal.
  const fs::path root = ::mkdtemp(pattern);
  const fs::path folder = root / "calendars";
  write_folder(folder);
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  // What the bridge's read-ahead does beside it when it starts.
  const auto prepared_at = steady_clock::now();
  platform.prepare_calendar();
  const double prepare_ms = duration<double, std::milli>(steady_clock::now() - prepared_at).count();
  // The routes take milliseconds, while kNow and the generated files count in seconds.
  const std::int64_t now_ms = kNow * 1000;
  const std::string from = std::to_string(now_ms);
  struct Request {
    const char* name;
    const char* path;
    std::string body;
  };
  // The ids rely on write_folder: ev-500 is a series, asked for without an occurrence, and ev-501
  // a single event. ev-0 repeats every minute from 10:15, so the asked time, half an hour after
  // now, is one of its occurrences. The 400 days cover nearly all single events.
  const std::vector<Request> requests = {
      {"read/calendars", "/v1/read/calendars", ""},
      {"read/calendar-events (1 hour)", "/v1/read/calendar-events",
       "{\"fromMs\":" + from + ",\"toMs\":" + std::to_string(now_ms + 3'600'000) + "}"},
      {"read/calendar-items (400 days)", "/v1/read/calendar-items",
       "{\"fromMs\":" + std::to_string(now_ms - 200 * 86'400'000LL) + ",\"toMs\":" +
           std::to_string(now_ms + 200 * 86'400'000LL) + "}"},
      {"read/calendar-event (id)", "/v1/read/calendar-event", R"({"eventId":"ev-500"})"},
      {"read/calendar-event (series, occurrence)", "/v1/read/calendar-event",
       "{\"eventId\":\"ev-0\",\"occurrenceMs\":" + std::to_string(now_ms - 15 * 60'000 + 45 * 60'000) + "}"},
      {"write/calendar-event (update title)", "/v1/write/calendar-event",
       R"({"op":"update","eventId":"ev-501","title":"Renamed"})"},
  };
  std::vector<Figure> figures;
  double first = 0;
  // Must be at least 1: the figures are read with back(), which needs a measured round.
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 21;
  for (int round = 0; round < rounds; ++round) {
    // Each round goes through all the requests in order, with the write last, so from the second
    // round on the reads follow a change to the folder.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Filled in the first round in the order of the requests, so index i means the same in both
      // vectors.
      if (round == 0) figures.push_back({requests[i].name, {}, 0});
      const auto t0 = steady_clock::now();
      auto answer = wendle::route_bridge_request(requests[i].path, requests[i].body, platform);
      const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
      figures[i].status = answer.status;
      // Kept apart because the first request after the preparation has a line of its own; it is
      // also part of the first figure.
      if (round == 0 && i == 0) first = ms;
      figures[i].ms.push_back(ms);
    }
  }
  std::printf("calendar folder: 1,000 events in 4 files, 50 repeating (minutely to yearly, up to 60 years old)\n");
  std::printf("calendars parsed when the bridge starts: %.1f ms\n", prepare_ms);
  std::printf("first request after start: %.1f ms\n", first);
  double worst_all = 0;
  for (auto& f : figures) {
    std::sort(f.ms.begin(), f.ms.end());
    worst_all = std::max(worst_all, f.ms.back());
    std::printf("%-42s status %d  median %6.2f ms  worst %6.2f ms\n", f.name.c_str(), f.status, f.ms[f.ms.size() / 2],
                f.ms.back());
  }
  // The argument is optional: the path of the calendar file for bench_stalling_file.
  if (argc > 1) worst_all = std::max(worst_all, bench_stalling_file(argv[1], root, rounds));
  std::printf("worst request: %.1f ms (goal < 50 ms)\n", worst_all);
  (void)bench_held_connections(rounds);
  bench_connection_flood(rounds);
  std::error_code ec;
  // With an error code, a failed clean-up does not throw once the results are printed.
  fs::remove_all(root, ec);
  return 0;
}
