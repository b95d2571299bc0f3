#include "shell_plugins/updater_plugin.h"

#include <thread>

#include "shell_plugins/service_args.h"

namespace wendle::plugins {

UpdaterPlugin::UpdaterPlugin(UpdaterPluginHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.run) hooks_.run = [](std::function<void()> step) { std::thread(std::move(step)).detach(); };
}

core::Result<core::JsonValue> UpdaterPlugin::check() {
  if (!hooks_.make_updater) return core::fail("Failed to create updater: no updater");
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  auto release = made->check();
  if (!release) return core::fail("Update check failed: {}", release.error());
  if (!*release) return core::JsonValue(nullptr);
  core::JsonValue out = core::JsonValue::object();
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  out["rid"] = rid;
  out["currentVersion"] = hooks_.current_version;
  out["version"] = (*release)->version;
  out["date"] = (*release)->date ? core::JsonValue(*(*release)->date) : core::JsonValue(nullptr);
  out["body"] = (*release)->notes ? core::JsonValue(*(*release)->notes) : core::JsonValue(nullptr);
  found_[rid] = Found{std::move(**release), std::nullopt};
  return out;
}

core::Result<UpdaterPlugin::Found> UpdaterPlugin::found(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = found_.find(rid);
  if (it == found_.end()) return core::fail("no update with rid {}: check for it first", rid);
  return it->second;
}

core::Result<core::JsonValue> UpdaterPlugin::download(std::uint64_t rid) {
  auto f = found(rid);
  if (!f) return std::unexpected(f.error());
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  auto bytes = made->download(f->release, {}, {});
  if (!bytes) return core::fail("Failed to download update: {}", bytes.error().message);
  std::lock_guard lock(mutex_);
  if (auto it = found_.find(rid); it != found_.end()) it->second.bytes = std::move(*bytes);
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> UpdaterPlugin::install(std::uint64_t rid) {
  auto f = found(rid);
  if (!f) return std::unexpected(f.error());
  if (!f->bytes) return core::fail("update {} is not downloaded yet", rid);
  // One bundle replacement at a time.
  if (installing_.exchange(true)) return core::fail(std::string(kPluginInstallRunning));
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{installing_};
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  if (auto installed = made->install(f->release, *f->bytes); !installed)
    return core::fail("Failed to install update: {}", installed.error().message);
  std::lock_guard lock(mutex_);
  found_.erase(rid);
  return core::JsonValue(nullptr);
}

bool UpdaterPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  const std::string c = call.command;
  if (c != "check" && c != "download" && c != "install" && c != "download_and_install") return false;
  std::uint64_t rid = 0;
  if (c != "check") {
    auto arg = required_plugin_arg<std::uint64_t>(call, "rid");
    if (!arg) {
      reply.reject(std::move(arg.error()));
      return true;
    }
    rid = *arg;
  }
  // Network and disk work: never on the calling (main) thread.
  hooks_.run([self = shared_from_this(), reply, c, rid] {
    if (c == "check") {
      reply.answer(self->check());
    } else if (c == "download") {
      reply.answer(self->download(rid));
    } else if (c == "install") {
      reply.answer(self->install(rid));
    } else {
      auto downloaded = self->download(rid);
      reply.answer(downloaded ? self->install(rid) : downloaded);
    }
  });
  return true;
}

}  // namespace wendle::plugins
