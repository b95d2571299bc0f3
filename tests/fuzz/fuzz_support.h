#pragma once
// Shared by the fuzz targets: a bridge platform over simulated probes and an
// in-memory calendar, a private temporary folder, and a page's plug-in call.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "env_assist_bridge/calendar/memory_calendar_store.h"
#include "env_assist_bridge/env_assist_platform.h"
#include "fuzz_check.h"
#include "platform/ipc.h"
#include "platform/sim/permission_probes_sim.h"

namespace fuzz {

// A fresh platform for each input, so no state carries from one input to the
// next (a finding must reproduce from its input alone).
struct BridgePlatform {
  std::shared_ptr<platform::sim::PermissionProbesSim> probes = std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<wendle::MemoryCalendarStore> store;
  std::unique_ptr<wendle::EnvAssistPlatform> platform;

  BridgePlatform() {
    wendle::MemoryCalendarStore::Script script;
    script.calendars = {{"work", "Work", true}, {"holidays", "Holidays", false}};
    script.default_calendar = "work";
    wendle::StoredEvent event;
    event.item.id = "event-1";
    event.item.title = "Standup";
    event.item.calendarId = "work";
    event.item.calendar = "Work";
    event.item.startMs = 1767261600000;
    event.item.endMs = 1767263400000;
    script.events.push_back(event);
    store = std::make_shared<wendle::MemoryCalendarStore>(std::move(script));
    probes->requests_grant = true;
    auto s = store;
    platform = std::make_unique<wendle::EnvAssistPlatform>(
        probes, [s]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return s; });
  }
};

// One private folder for the whole run, removed at exit.
inline const std::filesystem::path& run_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendle-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path path(pattern);
    static struct Remover {
      std::filesystem::path path;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } remover{path};
    return path;
  }();
  return folder;
}

// A page's "plugin:<name>" call from window "main" of the shell's own page;
// its arguments are JSON when they parse, else raw bytes.
inline platform::IpcRequest plugin_request(std::string_view name, std::string_view args) {
  platform::IpcRequest request;
  request.command = "plugin:" + std::string(name);
  if (auto json = core::parse_json_text(args)) request.payload = std::move(*json);
  else request.payload = std::vector<std::uint8_t>(args.begin(), args.end());
  request.window_label = "main";
  request.origin = "http://localhost:8180";
  request.url = "http://localhost:8180/";
  return request;
}

}  // namespace fuzz
