/*
 * Keeps one process-wide record of the application last seen in front, leaving out this program,
 * and answers the capture and the page from it. Readers get copies made under the mutex, so the
 * workspace query and the process check run outside the lock. A failed or empty reading leaves the
 * earlier record in place.
 */
#include "appshots/frontmost_record.h"

#include <mutex>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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
  // Catches another process of the same bundle, which the pid comparison lets through.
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

std::optional<std::string> last_front_app_name_for_pid(int pid) {
  std::lock_guard lock(record_mutex());
  if (record_slot() && record_slot()->pid == pid) return record_slot()->name;
  return std::nullopt;
}

core::JsonValue last_front_app_status() {
  auto record = last_frontmost_application();
  if (!record) return core::JsonValue();
  bool alive = false;
  // Signal 0 delivers nothing and only tests existence; EPERM means the process is there but may
  // not be signalled. The pid guard matters because kill takes 0 and negative numbers as process
  // groups.
  if (record->pid >= 1) alive = ::kill(record->pid, 0) == 0 || errno == EPERM;
  const bool finder = record->bundle_id && *record->bundle_id == "com.apple.finder";
  core::JsonValue out = core::JsonValue::object();
  out["pid"] = record->pid;
  out["bundleId"] = record->bundle_id ? core::JsonValue(*record->bundle_id) : core::JsonValue();
  out["appName"] = record->name;
  out["alive"] = alive;
  out["attachable"] = !finder && alive;
  // Finder is never attachable, and its reason wins even when its process is gone.
  out["reasonCode"] = finder ? core::JsonValue("finder_desktop") : alive ? core::JsonValue() : core::JsonValue("app_closed");
  return out;
}

void reset_last_frontmost_application_for_tests() {
  std::lock_guard lock(record_mutex());
  record_slot().reset();
}

}  // namespace wendle
