#include "shell_plugins/updater_plugin.h"

#include <limits>
#include <mutex>
#include <thread>

#include "core/workers.h"
#include "shell_plugins/service_args.h"

namespace wendle::plugins {

// A downloaded archive; what it holds is counted while it lives.
struct UpdaterPlugin::Archive {
  Archive(std::string b, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : bytes(std::move(b)), held(std::move(counter)) {
    held->fetch_add(bytes.size());
  }
  ~Archive() { held->fetch_sub(bytes.size()); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> held;
};

struct UpdaterPlugin::Handle {
  updater::Release release;
  std::mutex mutex;
  std::shared_ptr<const Archive> archive;  // once downloaded, until an install of it ends
};

UpdaterPlugin::UpdaterPlugin(UpdaterPluginHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.run) hooks_.run = [](std::function<void()> step) { (void)core::workers().start("updater-call", std::move(step)); };
  if (!hooks_.resources) hooks_.resources = std::make_shared<ResourceTable>();
  // Network and disk work: never on the calling (main) thread. Each command
  // but "check" names the release it works on by its "rid".
  using Step = core::Result<core::JsonValue> (*)(UpdaterPlugin& self, std::uint64_t rid);
  auto later = [this](bool needs_rid, Step step) {
    return [this, needs_rid, step](PluginCall& call, const platform::IpcReply& reply) {
      std::uint64_t rid = 0;
      if (needs_rid) {
        auto arg = required_plugin_arg<std::uint64_t>(call, "rid");
        if (!arg) {
          reply.reject(std::move(arg.error()));
          return;
        }
        rid = *arg;
      }
      hooks_.run([self = shared_from_this(), reply, step, rid] { reply.answer(step(*self, rid)); });
    };
  };
  commands_["check"] = later(false, [](UpdaterPlugin& self, std::uint64_t) { return self.check(); });
  commands_["download"] = later(true, [](UpdaterPlugin& self, std::uint64_t rid) { return self.download(rid); });
  commands_["install"] = later(true, [](UpdaterPlugin& self, std::uint64_t rid) { return self.install(rid); });
  commands_["download_and_install"] = later(true, [](UpdaterPlugin& self, std::uint64_t rid) {
    auto downloaded = self.download(rid);
    return downloaded ? self.install(rid) : downloaded;
  });
}

std::shared_ptr<UpdaterPlugin::Handle> UpdaterPlugin::handle_of(std::uint64_t rid) const {
  if (rid > std::numeric_limits<ResourceId>::max()) return nullptr;
  return hooks_.resources->get_as<Handle>(static_cast<ResourceId>(rid));
}

core::Result<core::JsonValue> UpdaterPlugin::check() {
  if (!hooks_.make_updater) return core::fail("Failed to create updater: no updater");
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  auto release = made->check();
  if (!release) return core::fail("Update check failed: {}", release.error());
  if (!*release) return core::JsonValue(nullptr);
  core::JsonValue out = core::JsonValue::object();
  out["currentVersion"] = hooks_.current_version;
  out["version"] = (*release)->version;
  out["date"] = (*release)->date ? core::JsonValue(*(*release)->date) : core::JsonValue(nullptr);
  out["body"] = (*release)->notes ? core::JsonValue(*(*release)->notes) : core::JsonValue(nullptr);
  auto found = std::make_shared<Handle>();
  found->release = std::move(**release);
  out["rid"] = hooks_.resources->add(std::move(found));
  return out;
}

core::Result<core::JsonValue> UpdaterPlugin::download(std::uint64_t rid) {
  auto found = handle_of(rid);
  if (!found) return core::fail("no update with rid {}: check for it first", rid);
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  auto bytes = made->download(found->release, {}, {});
  if (!bytes) return core::fail("Failed to download update: {}", bytes.error().message);
  // A handle closed meanwhile keeps nothing.
  if (handle_of(rid) != found) return core::fail("update {} was closed during its download", rid);
  auto archive = std::make_shared<const Archive>(std::move(*bytes), held_);
  std::lock_guard lock(found->mutex);
  found->archive = std::move(archive);
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> UpdaterPlugin::install(std::uint64_t rid) {
  auto found = handle_of(rid);
  if (!found) return core::fail("no update with rid {}: check for it first", rid);
  std::shared_ptr<const Archive> archive;
  {
    std::lock_guard lock(found->mutex);
    archive = found->archive;
  }
  if (!archive) return core::fail("update {} is not downloaded yet", rid);
  // One bundle replacement at a time.
  if (installing_.exchange(true)) return core::fail(std::string(kPluginInstallRunning));
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{installing_};
  // However the install ends, the archive is done with.
  struct Release {
    Handle& handle;
    const std::shared_ptr<const Archive>& archive;
    ~Release() {
      std::lock_guard lock(handle.mutex);
      if (handle.archive == archive) handle.archive.reset();
    }
  } release{*found, archive};
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  if (auto installed = made->install(found->release, archive->bytes); !installed)
    return core::fail("Failed to install update: {}", installed.error().message);
  return core::JsonValue(nullptr);
}

}  // namespace wendle::plugins
