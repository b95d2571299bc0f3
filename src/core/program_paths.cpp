/*
 * Turns a program's name into the path or name to start. Three sources are tried in order: an
 * override set for the whole process, a file in the folder named by WENDLE_PROGRAM_DIR when that
 * lookup is switched on, and a built-in table. Overrides live in one map under one mutex; the
 * switch is a separate atomic flag.
 */
#include "core/program_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/env.h"

namespace core {
namespace {

struct DefaultEntry {
  const char* name;
  const char* path;
};

// Bare names resolve on PATH when started; swift is always the system one.
constexpr DefaultEntry kDefaults[] = {
    {"node", "node"},         {"lsof", "lsof"},     {"ps", "ps"},
    {"kill", "kill"},         {"osascript", "osascript"},
    {"open", "open"},         {"sqlite3", "sqlite3"},
    {"screencapture", "screencapture"},
    {"lsappinfo", "lsappinfo"},
    {"ffmpeg", "ffmpeg"},     {"swift", "/usr/bin/swift"},
    {"ioreg", "ioreg"},       {"pmset", "pmset"},   {"date", "date"},
    {"afplay", "afplay"},     {"defaults", "defaults"},
    {"mkfifo", "mkfifo"},
};

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, whatever order static objects are initialised in. Hold table_mutex() while
// touching the map. std::less<> lets find() take a string_view without building a std::string.
std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

std::atomic<bool> g_read_program_dir{false};

// Keeps the lookup inside the folder: "../sh" would lead out of it once joined, and an absolute
// path would replace it altogether.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

std::string program_path(std::string_view name) {
  {
    std::lock_guard lock(table_mutex());
    if (auto it = overrides().find(name); it != overrides().end()) return it->second;
  }
  if (g_read_program_dir.load(std::memory_order_relaxed) && is_plain_name(name)) {
    if (auto dir = env_get_nonempty("WENDLE_PROGRAM_DIR")) {
      const std::string candidate = (std::filesystem::path(*dir) / name).string();
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file counts. A folder or a missing
      // file falls through to the table.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
  }
  for (const auto& e : kDefaults)
    if (name == e.name) return e.path;
  return std::string(name);
}

void read_program_dir_from_environment(bool on) { g_read_program_dir.store(on, std::memory_order_relaxed); }

void set_program_path(std::string_view name, std::string_view path) {
  std::lock_guard lock(table_mutex());
  overrides().insert_or_assign(std::string(name), std::string(path));
}

void reset_program_path(std::string_view name) {
  std::lock_guard lock(table_mutex());
  if (auto it = overrides().find(name); it != overrides().end()) overrides().erase(it);
}

ScopedProgramPath::ScopedProgramPath(std::string_view name, std::string_view path) : name_(name) {
  set_program_path(name, path);
}

ScopedProgramPath::~ScopedProgramPath() { reset_program_path(name_); }

}  // namespace core
