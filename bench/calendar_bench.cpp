// Calendar routes over a folder of 1,000 events, 50 of them repeating (every
// minute to every year, some since the 1960s), called as the bridge calls
// them. Goal: every request answers in under 50 ms.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "env_assist_calendar/ical_folder_store.h"
#include "platform/sim/permission_probes_sim.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string stamp(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

constexpr std::int64_t kNow = 1'717'236'900;  // 2024-06-01 10:15 UTC

void write_folder(const fs::path& folder) {
  fs::create_directories(folder);
  const char* rules[] = {"FREQ=MINUTELY", "FREQ=MINUTELY;INTERVAL=15", "FREQ=HOURLY", "FREQ=HOURLY;INTERVAL=5",
                         "FREQ=DAILY", "FREQ=DAILY;INTERVAL=3", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=2",
                         "FREQ=MONTHLY;BYMONTHDAY=1,15", "FREQ=MONTHLY;BYDAY=-1FR", "FREQ=YEARLY",
                         "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=MINUTELY;INTERVAL=7;COUNT=9000000",
                         "FREQ=DAILY;UNTIL=20300101T000000Z"};
  const int years_ago[] = {60, 34, 20, 5, 1};
  for (int file = 0; file < 4; ++file) {
    std::ofstream out(folder / ("cal" + std::to_string(file) + ".ics"), std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Calendar " << file << "\r\n";
    for (int i = 0; i < 250; ++i) {
      const int n = file * 250 + i;
      const bool repeating = n % 20 == 0;  // 50 of 1,000
      const std::int64_t start =
          repeating ? kNow - std::int64_t{years_ago[(n / 20) % 5]} * 365 * 86400 + (n % 60) * 60
                    : kNow - 200 * 86400 + std::int64_t{n} * 35'000;
      out << "BEGIN:VEVENT\r\nUID:ev-" << n << "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" << stamp(start)
          << "\r\nDTEND:" << stamp(start + 1800) << "\r\nSUMMARY:Event " << n << "\r\nLOCATION:Room " << n % 9 << "\r\n";
      if (repeating) out << "RRULE:" << rules[(n / 20) % (sizeof rules / sizeof *rules)] << "\r\n";
      out << "END:VEVENT\r\n";
    }
    out << "END:VCALENDAR\r\n";
  }
}

struct Figure {
  std::string name;
  std::vector<double> ms;
  int status = 0;
};

}  // namespace

int main() {
  char pattern[] = "/tmp/calendar-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path folder = root / "calendars";
  write_folder(folder);
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  const std::int64_t now_ms = kNow * 1000;
  const std::string from = std::to_string(now_ms);
  struct Request {
    const char* name;
    const char* path;
    std::string body;
  };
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
  double cold = 0;
  for (int round = 0; round < (std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 21); ++round) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (round == 0) figures.push_back({requests[i].name, {}, 0});
      const auto t0 = steady_clock::now();
      auto answer = wendle::route_bridge_request(requests[i].path, requests[i].body, platform);
      const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
      figures[i].status = answer.status;
      if (round == 0 && i == 0) cold = ms;
      else figures[i].ms.push_back(ms);
    }
  }
  std::printf("calendar folder: 1,000 events in 4 files, 50 repeating (minutely to yearly, up to 60 years old)\n");
  std::printf("first request (files parsed): %.1f ms\n", cold);
  double worst_all = 0;
  for (auto& f : figures) {
    std::sort(f.ms.begin(), f.ms.end());
    worst_all = std::max(worst_all, f.ms.back());
    std::printf("%-42s status %d  median %6.2f ms  worst %6.2f ms\n", f.name.c_str(), f.status, f.ms[f.ms.size() / 2],
                f.ms.back());
  }
  std::printf("worst request: %.1f ms (goal < 50 ms)\n", worst_all);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
