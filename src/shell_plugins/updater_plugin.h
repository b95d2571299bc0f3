#pragma once
// Module "updater": the release check, download and install of the updater
// for the page. A release found by "check" is a handle in the shared
// resource table, named by its number ("rid") in the later calls and held
// until the page closes it ("plugin:resources|close"). Its downloaded archive
// is kept only until an install of it ends or the handle is closed.
// The install verifies the release signature first; warming the compile
// cache and restarting are the page's own later calls
// (`warm_compile_cache_after_install`, "plugin:process|restart").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell_plugins/resource_table.h"
#include "platform/commands/command_decl.h"
#include "updater/updater.h"

namespace wendle::plugins {

struct UpdaterPluginHooks {
  std::function<core::Result<updater::Updater>()> make_updater;
  std::string current_version;
  // The table the page's handles live in (the shared one); one of its own
  // when null.
  std::shared_ptr<ResourceTable> resources;
};

inline constexpr std::string_view kPluginInstallRunning = "update install already in progress";

// A managed state: the releases pages found, their archives and the one
// install that may run.
class PageUpdates {
 public:
  explicit PageUpdates(UpdaterPluginHooks hooks);

  core::Result<core::JsonValue> check();
  core::Result<core::JsonValue> download(std::uint64_t rid);
  core::Result<core::JsonValue> install(std::uint64_t rid);

  // The bytes of downloaded archives still held in memory.
  std::uint64_t archive_bytes_held() const { return held_->load(); }

 private:
  struct Archive;
  struct Handle;
  std::shared_ptr<Handle> handle_of(std::uint64_t rid) const;

  UpdaterPluginHooks hooks_;
  std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> installing_{false};
};

// "plugin:updater|...": uses PageUpdates. Network and disk work, so every
// call runs as a task of the async run time.
CommandList updater_plugin_commands();

}  // namespace wendle::plugins
