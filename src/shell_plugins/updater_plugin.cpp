/*
 * Backs the page's update calls with handles that pass from one call to the next: a check stores a
 * found release in the resource table, a download attaches the archive bytes to it, and an install
 * takes them from there. Each step looks the handle up anew by its rid and makes its own updater,
 * so only the handle links the calls. A handle's mutex guards its archive pointer and is not held
 * while an updater works. Shared ownership keeps a handle closed during a step alive until that
 * step returns.
 */
#include "shell_plugins/updater_plugin.h"

#include <limits>
#include <mutex>

namespace wendle::plugins {

// A downloaded archive; what it holds is counted while it lives.
struct PageUpdates::Archive {
  Archive(std::string b, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : bytes(std::move(b)), held(std::move(counter)) {
    // Reads the member's size, since the parameter has been moved from by now. As bytes is const,
    // the destructor takes off exactly what is added here.
    held->fetch_add(bytes.size());
  }
  ~Archive() { held->fetch_sub(bytes.size()); }
  // A copy would take its size off the counter without ever having added it.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string bytes;
  // Shared with PageUpdates, so an archive that outlives it still has a counter to subtract from.
  std::shared_ptr<std::atomic<std::uint64_t>> held;
};

struct PageUpdates::Handle {
  updater::Release release;
  // Guards archive alone; release is filled in before the handle enters the table.
  std::mutex mutex;
  std::shared_ptr<const Archive> archive;  // once downloaded, until an install of it ends
};

PageUpdates::PageUpdates(UpdaterPluginHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.resources) hooks_.resources = std::make_shared<ResourceTable>();
}

namespace {

// Each command but "check" names the release it works on by its "rid".
struct ReleaseArgs {
  std::uint64_t rid = 0;
  static auto json_record() { return core::record<ReleaseArgs>("ReleaseArgs", core::field("rid", &ReleaseArgs::rid)); }
};

// The step is a plain function pointer, so the lambdas given to it cannot capture; the PageUpdates
// they work on comes from the call's state.
CommandDecl on_release(std::string_view name, core::Result<core::JsonValue> (*step)(PageUpdates& updates, std::uint64_t rid)) {
  return plugin_command<ReleaseArgs>(
             "updater", name, kRunAsync,
             [step](CommandCall& call, const ReleaseArgs& args) { return step(*call.state<PageUpdates>(), args.rid); },
             kServicePluginArguments)
      .uses<PageUpdates>();
}

}  // namespace

CommandList updater_plugin_commands() {
  CommandList list;
  list.push_back(plugin_command("updater", "check", kRunAsync,
                                [](CommandCall& call) { return call.state<PageUpdates>()->check(); },
                                kServicePluginArguments)
                     .uses<PageUpdates>());
  list.push_back(on_release("download", [](PageUpdates& u, std::uint64_t rid) { return u.download(rid); }));
  list.push_back(on_release("install", [](PageUpdates& u, std::uint64_t rid) { return u.install(rid); }));
  list.push_back(on_release("download_and_install", [](PageUpdates& u, std::uint64_t rid) {
    // A failed download is returned as it stands. If the install is then refused as busy, the
    // archive stays on the handle and a later install needs no new download.
    auto downloaded = u.download(rid);
    return downloaded ? u.install(rid) : downloaded;
  }));
  return list;
}

std::shared_ptr<PageUpdates::Handle> PageUpdates::handle_of(std::uint64_t rid) const {
  // Without this test the cast would wrap: rid 4294967297 would become 1 and reach a different
  // handle.
  if (rid > std::numeric_limits<ResourceId>::max()) return nullptr;
  return hooks_.resources->get_as<Handle>(static_cast<ResourceId>(rid));
}

core::Result<core::JsonValue> PageUpdates::check() {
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
  // Moved only once the reply has its version, date and notes, as the move may empty them.
  found->release = std::move(**release);
  out["rid"] = hooks_.resources->add(std::move(found));
  return out;
}

core::Result<core::JsonValue> PageUpdates::download(std::uint64_t rid) {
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
  // Replaces the archive of an earlier download; an install already running keeps the old one
  // through its own pointer.
  found->archive = std::move(archive);
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> PageUpdates::install(std::uint64_t rid) {
  auto found = handle_of(rid);
  if (!found) return core::fail("no update with rid {}: check for it first", rid);
  std::shared_ptr<const Archive> archive;
  {
    std::lock_guard lock(found->mutex);
    archive = found->archive;
  }
  if (!archive) return core::fail("update {} is not downloaded yet", rid);
  // One bundle replacement at a time.
  if (installing_.exchange(true)) return core::fail(core::ErrorKind::busy, std::string(kPluginInstallRunning));
  // Made only after the flag was won, so a call refused as busy cannot clear the flag of the
  // install that runs.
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
      // A download that finished during the install has put a newer archive here, and that one
      // must stay.
      if (handle.archive == archive) handle.archive.reset();
    }
  } release{*found, archive};
  // From here each return runs both guards in reverse order: the handle lets go of the archive
  // first, then the flag is cleared for the next install. Even a failure to make the updater costs
  // the archive, so the page has to download again.
  auto made = hooks_.make_updater();
  if (!made) return core::fail("Failed to create updater: {}", made.error());
  if (auto installed = made->install(found->release, archive->bytes); !installed)
    return core::fail("Failed to install update: {}", installed.error().message);
  return core::JsonValue(nullptr);
}

}  // namespace wendle::plugins
