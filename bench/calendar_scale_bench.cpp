// The calendar routes over one calendar file of 10k, 100k and 1M generated
// events (one in a thousand a repeating series, a tenth in a zone, some all
// day, spread over twenty years), beside SQLite with an index on the start
// time holding the same events, in the same run. Goals at 1M events: one-day
// listing and one-hour events at most 5 ms (at 10k at most 1 ms); creating or
// changing one event at most 20 ms; routes that need no calendar answer at
// once after the start; memory at most 4 times the file's size.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "platform/sim/permission_probes_sim.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::int64_t kFirst = 1'262'304'000;  // 2010-01-01 UTC
// Twenty years of 365 days, 630,720,000 seconds. The events are spread evenly over it, and the
// random days and hours are drawn from it.
constexpr std::int64_t kSpan = 20LL * 365 * 86400;

// Without `utc` the same digits are written but no Z, as a time with a TZID needs: the reader then
// takes them as local time of that zone.
std::string stamp(std::int64_t seconds, bool utc = true) {
  const time_t t = static_cast<time_t>(seconds);
  tm fields{};
  gmtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S", &fields);
  return text;
}

// The eight digits of a DATE value, for events that last all day.
std::string day_stamp(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm fields{};
  gmtime_r(&t, &fields);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &fields);
  return text;
}

// One event as the SQLite peer stores it. Its times are in milliseconds, like those of the routes,
// and not in seconds like the stamps in the file.
struct Row {
  std::string id;
  std::int64_t start, end;
  std::string title, location;
};

// Writes the calendar file; returns the single events for the peer.
std::vector<Row> write_calendar(const fs::path& file, std::size_t count) {
  std::vector<Row> rows;
  rows.reserve(count);
  std::ofstream out(file, std::ios::binary);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Big\r\n";
  const char* rules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=-1FR", "FREQ=DAILY;COUNT=400",
                         "FREQ=YEARLY"};
  // The distance between starts: 63,072 s for 10,000 events and 630 s for a million. `count` must
  // not be 0.
  const std::int64_t step = kSpan / static_cast<std::int64_t>(count);
  for (std::size_t n = 0; n < count; ++n) {
    // The extra 0 to 6 minutes keep the starts off an even grid. At most they bring two neighbours
    // 360 s closer, less than the 630 s step at a million events, so the file remains sorted by
    // start.
    const std::int64_t start = kFirst + static_cast<std::int64_t>(n) * step + static_cast<std::int64_t>(n % 7) * 60;
    // 30, 45, 60 or 75 minutes. The SQLite query looks back 90 minutes from its range, so a length
    // beyond that would make it miss events.
    const std::int64_t length = 1800 + static_cast<std::int64_t>(n % 4) * 900;
    out << "BEGIN:VEVENT\r\nUID:ev-" << n << "\r\nDTSTAMP:20240101T000000Z\r\n";
    // The kinds cannot overlap: a series number ends in 0, an all-day one in 3 and a zoned one in
    // 1. Every even number that is not a series is thus a plain timed event, which bench_size
    // relies on when it picks events to rename.
    if (n % 1000 == 500) {
      // The rule changes with each thousand. The excluded date lies seven days after the start at
      // the same time of day: for a daily series it removes the eighth occurrence.
      out << "DTSTART:" << stamp(start) << "\r\nDTEND:" << stamp(start + 3600) << "\r\nRRULE:" << rules[(n / 1000) % 5]
          << "\r\nEXDATE:" << stamp(start + 7 * 86400) << "\r\nSUMMARY:Series " << n << "\r\n";
    } else if (n % 20 == 3) {
      // No end is given, so the event lasts its one day. Like the series, it gets no row for the
      // peer.
      out << "DTSTART;VALUE=DATE:" << day_stamp(start) << "\r\nSUMMARY:Day " << n << "\r\n";
    } else if (n % 10 == 1) {
      out << "DTSTART;TZID=Europe/Berlin:" << stamp(start, false) << "\r\nDTEND;TZID=Europe/Berlin:"
          << stamp(start + length, false) << "\r\nSUMMARY:Zoned " << n << "\r\n";
      rows.push_back({"ev-" + std::to_string(n), start * 1000, (start + length) * 1000, "Zoned", ""});
    } else {
      out << "DTSTART:" << stamp(start) << "\r\nDTEND:" << stamp(start + length) << "\r\nSUMMARY:Event " << n
          << "\r\nLOCATION:Room " << n % 50 << "\r\n";
      // The peer receives the zoned and the plain events: of 10,000 events 10 are series and 500
      // last all day, which leaves 9,490 rows.
      rows.push_back({"ev-" + std::to_string(n), start * 1000, (start + length) * 1000, "Event " + std::to_string(n),
                      "Room " + std::to_string(n % 50)});
    }
    out << "END:VEVENT\r\n";
  }
  out << "END:VCALENDAR\r\n";
  // The stream is closed as the function returns, so the caller sees the file at its full size.
  return rows;
}

// The second number in statm is the resident size in pages: 25,600 pages of 4,096 bytes are 100
// MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Figure {
  std::vector<double> ms;
  int status = 0;
  // Sorts in place, so the order of the rounds is lost. An empty figure gives 0.
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  // Searches instead of relying on the sorting. The reports call both methods within one printf,
  // where the order of evaluation is not fixed, and either order gives the same numbers.
  double worst() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Calls f once and drops its result, so callers pass what they need out through captured
// variables.
template <typename F>
double timed(F&& f) {
  const auto t0 = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// `path` must begin with its slash. The length comes from the body, so an empty body is announced
// as 0.
std::string request_of(std::uint16_t port, const std::string& token, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int ask(std::uint16_t port, const std::string& token, const std::string& path, const std::string& body) {
  // The listing waits for the index, which takes seconds at 1M events.
  return bench::ask_bridge(port, request_of(port, token, path, body), 120);
}

std::string range_body(std::int64_t from, std::int64_t to) {
  return "{\"fromMs\":" + std::to_string(from) + ",\"toMs\":" + std::to_string(to) + "}";
}

// The real bridge started in a child process of its own over the folder:
// how long until a route without calendars answers while a one-day listing
// sent before it waits for the index, and until that listing answers.
void bench_start(const fs::path& folder, std::int64_t day) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  // Taken before the fork, so both figures include creating the process and launching the bridge.
  const auto t0 = steady_clock::now();
  // The child has the bridge to itself and is killed at the end, so neither its threads nor its
  // memory reach this process's later measurements.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
    auto platform = std::make_unique<wendle::EnvAssistPlatform>(
        std::make_shared<platform::sim::PermissionProbesSim>(),
        [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
    auto bridge = wendle::launch_env_assist_bridge(std::move(platform));
    // One line with port and token. A failed launch sends port 0 and a dash, so the parent still
    // finds two fields and recognises the failure by the port.
    const std::string line = bridge ? std::to_string(bridge->port) + " " + bridge->token + "\n" : "0 -\n";
    (void)::write(pipe_fds[1], line.data(), line.size());
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[256] = {};
  // The parent has closed its own writing end, so the read returns 0 instead of blocking if the
  // child ends without a line. One byte stays free, which keeps the text terminated for sscanf.
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  unsigned port = 0;
  char token[128] = {};
  // %127s leaves room for the terminator in the 128 bytes of `token`.
  if (n <= 0 || std::sscanf(buffer, "%u %127s", &port, token) != 2 || port == 0) {
    std::printf("  start: the bridge did not start\n");
  } else {
    const std::uint16_t bridge_port = static_cast<std::uint16_t>(port);
    // The listing first, left waiting for the index; then a route without
    // calendars, which must not queue behind it.
    const std::string listing = request_of(bridge_port, token, "/v1/read/calendar-items", range_body(day, day + 86'400'000));
    const int pending = bench::connect_bridge(bridge_port);
    if (pending >= 0) (void)::send(pending, listing.data(), listing.size(), MSG_NOSIGNAL);
    // Returns once this second request is answered, while the listing's connection is still open
    // and unread.
    const int other = ask(bridge_port, token, "/v1/passive/screen", "");
    const double other_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    const int listed = pending >= 0 ? bench::read_status(pending, 120) : 0;
    // Counted from the same start as the other figure, not from when the listing was sent.
    const double listed_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::printf("  start -> passive/screen answered while a listing waits (status %d): %.1f ms; that listing "
                "answered (status %d): %.1f ms\n",
                other, other_ms, listed, listed_ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

void bench_sqlite(const fs::path& root, const std::vector<Row>& rows, const std::vector<std::int64_t>& days,
                  const std::vector<std::int64_t>& hours) {
  // Lies beside the calendar folder, not in it. bench_size removes it afterwards, so the next size
  // can create its table anew.
  const fs::path path = root / "peer.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
  sqlite3_exec(db,
               "CREATE TABLE events(id TEXT PRIMARY KEY, start INTEGER, end INTEGER, title TEXT, location TEXT);"
               "CREATE INDEX events_start ON events(start);",
               nullptr, nullptr, nullptr);
  // One transaction for the whole load; otherwise every row would be committed to disk on its own.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?,?,?,?,?)", -1, &insert, nullptr);
  for (const auto& r : rows) {
    // SQLITE_STATIC makes SQLite use the string without copying it. That holds because the rows
    // belong to the caller and stay unchanged while the statement runs.
    sqlite3_bind_text(insert, 1, r.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, r.start);
    sqlite3_bind_int64(insert, 3, r.end);
    sqlite3_bind_text(insert, 4, r.title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, r.location.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // 5,400,000 ms are 90 minutes, more than the longest event of 75, so nothing that reaches into
  // the range is missed. The limit of 200 is not reached for a day at a million events: a start
  // every 630 s makes about 137.
  sqlite3_stmt* query = nullptr;
  // Events overlap the range when they start at most their longest length
  // before it: the index answers the start's range.
  sqlite3_prepare_v2(db,
                     "SELECT id, start, end, title, location FROM events WHERE start >= ?1 - 5400000 AND start < ?2 "
                     "AND end > ?1 ORDER BY start LIMIT 200",
                     -1, &query, nullptr);
  auto run = [&](std::int64_t from, std::int64_t to) {
    std::size_t found = 0;
    sqlite3_bind_int64(query, 1, from);
    sqlite3_bind_int64(query, 2, to);
    while (sqlite3_step(query) == SQLITE_ROW) {
      // The column's text is valid until the next step, so it is copied; this also makes the peer
      // really read each row.
      std::string id = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      found += id.size() > 0;
    }
    sqlite3_reset(query);
    return found;
  };
  Figure day, hour, add;
  for (auto d : days) day.ms.push_back(timed([&] { (void)run(d, d + 86'400'000); }));
  for (auto h : hours) hour.ms.push_back(timed([&] { (void)run(h, h + 3'600'000); }));
  // The bulk transaction is over, so each of these inserts is committed by itself and its time
  // includes the commit.
  for (int i = 0; i < 10; ++i) {
    add.ms.push_back(timed([&] {
      const std::string id = "new-" + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite copy the id, as the binding remains on the statement after
      // this local string is gone.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, days[static_cast<std::size_t>(i)]);
      sqlite3_bind_int64(insert, 3, days[static_cast<std::size_t>(i)] + 3'600'000);
      sqlite3_bind_text(insert, 4, "New", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, "", -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }));
  }
  std::printf("  SQLite (index on start): one-day %.3f / %.3f ms, one-hour %.3f / %.3f ms, insert one %.2f / %.2f ms\n",
              day.median(), day.worst(), hour.median(), hour.worst(), add.median(), add.worst());
  // Both statements have to be finalized first, because sqlite3_close refuses a connection that
  // still has some.
  sqlite3_finalize(insert);
  sqlite3_finalize(query);
  sqlite3_close(db);
}

void bench_size(const fs::path& root, std::size_t count) {
  const fs::path folder = root / ("calendars-" + std::to_string(count));
  fs::create_directories(folder);
  const fs::path file = folder / "big.ics";
  const auto rows = write_calendar(file, count);
  ::sync();  // the first write must not pay for flushing the generated file
  const double file_mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  std::printf("%zu events (%zu repeating), file %.1f MiB:\n", count, count / 1000, file_mib);

  // Seeded with the count, so a run of the same size asks for the same days and hours each time.
  std::mt19937_64 random(count);
  std::vector<std::int64_t> days, hours;
  for (int i = 0; i < 51; ++i) {
    const std::int64_t at = (kFirst + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kSpan))) * 1000;
    // Rounds down to midnight UTC, and the next line to the full hour: 10:15 on a day becomes
    // 00:00 and 10:00. With 51 samples the median is a true middle value.
    days.push_back(at - at % 86'400'000);
    hours.push_back(at - at % 3'600'000);
  }

  // Runs before this process builds a store, so the child does not start as a copy that already
  // holds the index.
  bench_start(folder, days.front());

  // The baseline for the memory figure, taken before the store exists; the generated rows are
  // already in it and so are not charged to the calendar.
  const double before = resident_mib();
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  const double index_ms = timed([&] { platform.prepare_calendar(); });
  const double memory = resident_mib() - before;
  std::printf("  indexed in %.0f ms; memory %.1f MiB (%.2f x the file)\n", index_ms, memory, memory / file_mib);

  Figure day, hour, create, update;
  std::size_t listed = 0;
  for (auto d : days) {
    day.ms.push_back(timed([&] {
      auto answer = wendle::route_bridge_request("/v1/read/calendar-items", range_body(d, d + 86'400'000), platform);
      day.status = answer.status;
      // The check matters because operator[] on a changeable JSON object would add a missing key.
      // An answer without events counts as 0 items.
      listed += answer.body.contains("events") ? answer.body["events"].size() : 0;
    }));
  }
  for (auto h : hours) {
    hour.ms.push_back(timed([&] {
      hour.status = wendle::route_bridge_request("/v1/read/calendar-events", range_body(h, h + 3'600'000), platform).status;
    }));
  }
  for (int i = 0; i < 10; ++i) {
    // 09:00 UTC on one of the first ten sampled days; the new event lasts an hour.
    const std::int64_t at = days[static_cast<std::size_t>(i)] + 9 * 3'600'000;
    const std::string body = "{\"op\":\"create\",\"title\":\"New " + std::to_string(i) +
                             "\",\"startMs\":" + std::to_string(at) + ",\"endMs\":" + std::to_string(at + 3'600'000) + "}";
    create.ms.push_back(timed([&] { create.status = wendle::route_bridge_request("/v1/write/calendar-event", body, platform).status; }));
    // Even numbers, past the series: plain timed events.
    std::uint64_t k = random() % count / 2 * 2;
    // Steps from a series to the next plain event, as from 2500 to 2502.
    if (k % 1000 == 500) k += 2;
    // The remainder matters when the step above reaches the count: with 502 events, 500 becomes
    // 502 and wraps to ev-0.
    const std::string id = "ev-" + std::to_string(k % count);
    const std::string change = "{\"op\":\"update\",\"eventId\":\"" + id + "\",\"title\":\"Renamed " + std::to_string(i) + "\"}";
    update.ms.push_back(timed([&] { update.status = wendle::route_bridge_request("/v1/write/calendar-event", change, platform).status; }));
  }
  std::printf("  one-day listing (read/calendar-items): median %.3f ms, worst %.3f ms (status %d, %.0f items a day)\n",
              day.median(), day.worst(), day.status, static_cast<double>(listed) / static_cast<double>(days.size()));
  std::printf("  one-hour read/calendar-events:         median %.3f ms, worst %.3f ms (status %d)\n", hour.median(),
              hour.worst(), hour.status);
  std::printf("  create one event:                      median %.1f ms, worst %.1f ms (status %d)\n", create.median(),
              create.worst(), create.status);
  std::printf("  update one title:                      median %.1f ms, worst %.1f ms (status %d)\n", update.median(),
              update.worst(), update.status);
  // Uses the same days and hours as the routes, so both sides answer the same ranges.
  bench_sqlite(root, rows, days, hours);
  std::error_code ec;
  // Removed before the next size starts, so the big files do not pile up on disk.
  fs::remove_all(folder, ec);
  fs::remove(root / "peer.sqlite", ec);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/calendar-scale-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  std::vector<std::size_t> sizes = {10'000, 100'000, 1'000'000};
  // Arguments replace the default sizes. Each must be a positive number, since write_calendar
  // divides by it.
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  }
  for (auto count : sizes) bench_size(root, count);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
