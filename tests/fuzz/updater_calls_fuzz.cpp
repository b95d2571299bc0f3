// The page's "plugin:updater" calls against a release server on this
// machine: each line is one call, "<module>|<command>" and, after a space,
// its arguments (JSON, or raw bytes when it is not JSON); module "resources"
// closes handles. The server offers a newer release, signed with the
// configured key, so a "check" hands out a handle that later lines can
// download and install into a bundle of the run's own. Every call is
// answered exactly once, never by the fallback of a dropped reply, and once
// every handle is closed no downloaded archive is held.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/updater_plugin.h"
#include "tests/shell_plugins/page_calls.h"
#include "tests/updater/update_fixtures.h"

namespace {

using namespace wendle::plugins;

// No more calls than this from one input: each may download and install.
constexpr int kMostCalls = 6;

struct Releases {
  std::filesystem::path root = fuzz::run_folder() / "updates";
  update_fixtures::TestCa ca = update_fixtures::make_test_ca(root / "ca");
  update_fixtures::KeyPair key = update_fixtures::make_key_pair(root / "keys");
  update_fixtures::ReleaseServer server{ca};
  std::filesystem::path bundle = root / "apps" / "Tolvane.app";

  Releases() {
    for (const auto& e : update_fixtures::bundle_entries("0.34.2")) {
      const auto p = root / "apps" / e.path;
      if (e.directory) std::filesystem::create_directories(p);
      else if (!e.link.empty()) std::filesystem::create_symlink(e.link, p);
      else update_fixtures::write_file(p, e.content);
    }
    const std::string archive = update_fixtures::tar_gz(update_fixtures::bundle_entries("0.35.0"));
    server.publish("0.35.0", archive, update_fixtures::sign(key, root, archive),
                   wendle::updater::UpdaterOptions::default_target());
  }

  UpdaterPluginHooks hooks(std::shared_ptr<ResourceTable> resources) const {
    UpdaterPluginHooks h;
    h.current_version = "0.34.2";
    h.make_updater = [this] {
      wendle::UpdaterSettings settings;
      settings.endpoints = {server.endpoint()};
      settings.pubkey = key.setting();
      wendle::updater::UpdaterOptions o;
      o.current_version = "0.34.2";
      o.ca_file = ca.ca_pem;
      o.bundle_dir = [this]() -> core::Result<std::filesystem::path> { return bundle; };
      return wendle::updater::Updater::build(settings, std::move(o));
    };
    h.resources = std::move(resources);
    return h;
  }
};

const Releases& releases() {
  static const Releases* made = new Releases();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Releases& r = releases();
  // A fresh module and handle table each time: a finding must reproduce
  // from its input.
  wendle::test::PageCalls page{{updater_plugin_commands(), resources_plugin_commands()}};
  auto resources = std::make_shared<ResourceTable>();
  auto updater = std::make_shared<PageUpdates>(r.hooks(resources));
  page.states().manage(updater);
  page.states().manage(resources);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int calls = 0; calls < kMostCalls && !rest.empty(); ++calls) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view args = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

    // Each call is answered before the next is made, as a page awaiting it.
    struct Answers {
      std::mutex mutex;
      std::condition_variable came;
      int count = 0;
      bool dropped = false;
    };
    auto got = std::make_shared<Answers>();
    page.send(fuzz::plugin_request(name, args), platform::IpcReply([got](platform::IpcAnswer answer) {
                std::lock_guard lock(got->mutex);
                if (!answer && answer.error().text() == platform::kUnansweredCallError) got->dropped = true;
                ++got->count;
                got->came.notify_all();
              }));
    std::unique_lock lock(got->mutex);
    got->came.wait(lock, [&] { return got->count > 0; });
    const int answers = got->count;
    const bool dropped = got->dropped;
    lock.unlock();
    FUZZ_CHECK(answers == 1);
    FUZZ_CHECK(!dropped);
  }
  // Handles are numbered from 1, at most one a call.
  for (ResourceId rid = 1; rid <= kMostCalls; ++rid) (void)resources->close(rid);
  FUZZ_CHECK(updater->archive_bytes_held() == 0);
  return 0;
}
