#pragma once
// Module "updater": the release check, download and install of the updater
// for the page. A release found by "check" is named by a number ("rid") in
// the later calls; its downloaded bytes are kept until they are installed.
// The install verifies the release signature first; warming the compile
// cache and restarting are the page's own later calls
// (`warm_compile_cache_after_install`, "plugin:process|restart").
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/plugin_module.h"
#include "updater/updater.h"

namespace wendle::plugins {

struct UpdaterPluginHooks {
  std::function<core::Result<updater::Updater>()> make_updater;
  std::string current_version;
  // A null runner starts a detached thread per call.
  BackgroundRunner run;
};

inline constexpr std::string_view kPluginInstallRunning = "update install already in progress";

class UpdaterPlugin final : public PluginModule, public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  explicit UpdaterPlugin(UpdaterPluginHooks hooks);
  std::string_view name() const override { return "updater"; }
  bool handle(PluginCall& call, const platform::IpcReply& reply) override;

 private:
  struct Found {
    updater::Release release;
    std::optional<std::string> bytes;  // once downloaded
  };
  core::Result<core::JsonValue> check();
  core::Result<core::JsonValue> download(std::uint64_t rid);
  core::Result<core::JsonValue> install(std::uint64_t rid);
  core::Result<Found> found(std::uint64_t rid);

  UpdaterPluginHooks hooks_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Found> found_;
  std::atomic<bool> installing_{false};
};

}  // namespace wendle::plugins
