#pragma once
// "app" (what the application is), "process" (exit and restart through the
// shell's own quit, so that the web server is stopped first) and
// "resources" (pages closing the objects they hold by number).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/application.h"
#include "shell_plugins/plugin_module.h"
#include "shell_plugins/resource_table.h"

namespace wendle::plugins {

// The version of the webview shell layer that answers the plug-in calls.
inline constexpr std::string_view kWendleVersion = "2.0.0";

struct AppFacts {
  std::string name;
  std::string version;
  std::string identifier;
  // "app" when the program runs from inside an application bundle, else none.
  std::optional<std::string> bundle_type;
};

// "app" for a program at ".../X.app/Contents/MacOS/<name>", else none.
std::optional<std::string> bundle_type_of(const std::filesystem::path& executable);

class AppPlugin final : public PluginModule {
 public:
  explicit AppPlugin(AppFacts facts);
  std::string_view name() const override { return "app"; }

 private:
  AppFacts facts_;
  // Listeners for the application's own events ("back-button" on phones);
  // the desktop sends none, so they are only kept until removed.
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::string> listeners_;

  void register_listener(PluginCall& call, const platform::IpcReply& reply);
  void remove_listener(PluginCall& call, const platform::IpcReply& reply);
};

class ProcessPlugin final : public PluginModule {
 public:
  explicit ProcessPlugin(std::weak_ptr<platform::Application> app);
  std::string_view name() const override { return "process"; }

 private:
  void exit(PluginCall& call, const platform::IpcReply& reply);
  void restart(const platform::IpcReply& reply);

  std::weak_ptr<platform::Application> app_;
};

class ResourcesPlugin final : public PluginModule {
 public:
  explicit ResourcesPlugin(std::shared_ptr<ResourceTable> table);
  std::string_view name() const override { return "resources"; }

 private:
  void close(PluginCall& call, const platform::IpcReply& reply);

  std::shared_ptr<ResourceTable> table_;
};

}  // namespace wendle::plugins
