#pragma once
// "app" (what the application is), "process" (exit and restart through the
// shell's own quit, so that the web server is stopped first) and
// "resources" (pages closing the objects they hold by number).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell_plugins/resource_table.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// The version of the webview shell layer that answers the plug-in calls.
inline constexpr std::string_view kWendleVersion = "2.0.0";

// A managed state: what "app" answers.
struct AppFacts {
  std::string name;
  std::string version;
  std::string identifier;
  // "app" when the program runs from inside an application bundle, else none.
  std::optional<std::string> bundle_type;
};

// A managed state: the listeners for the application's own events ("back-button"
// on phones); the desktop sends none, so they are only kept until removed.
struct AppListeners {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::string> events;
};

// "app" for a program at ".../X.app/Contents/MacOS/<name>", else none.
std::optional<std::string> bundle_type_of(const std::filesystem::path& executable);

// "plugin:app|...": uses AppFacts and AppListeners.
CommandList app_plugin_commands();
// "plugin:process|...": the call's application.
CommandList process_plugin_commands();
// "plugin:resources|...": uses the ResourceTable.
CommandList resources_plugin_commands();

}  // namespace wendle::plugins
