#include "main/frontmost_record.h"

#include <mutex>
#include <unistd.h>

#include "core/env.h"

namespace wendle {

namespace {

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

std::optional<FrontmostApplication>& record_slot() {
  static std::optional<FrontmostApplication> slot;
  return slot;
}

}  // namespace

void record_frontmost_application(platform::Workspace& workspace) {
  auto front = workspace.frontmost_application();
  if (!front || !*front) return;
  const platform::RunningApplication& app = **front;
  if (app.pid == static_cast<int>(::getpid())) return;
  std::string own_id = core::env_get("KEELWORK_BUNDLE_ID").value_or("com.halvard.keelwork");
  if (app.bundle_id && *app.bundle_id == own_id) return;
  FrontmostApplication record{app.pid, app.bundle_id, app.name.empty() ? std::string("Unknown app") : app.name};
  std::lock_guard lock(record_mutex());
  record_slot() = std::move(record);
}

std::optional<FrontmostApplication> last_frontmost_application() {
  std::lock_guard lock(record_mutex());
  return record_slot();
}

}  // namespace wendle
