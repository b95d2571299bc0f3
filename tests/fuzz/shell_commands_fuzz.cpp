// A page's call of one of the shell's own commands, through the router of
// the shell as the program builds it, over the simulated platform: the first
// line is the command's name (with "@<label>" the calling window's label,
// "@" alone no window; "main" otherwise), the rest its arguments (JSON, or
// raw bytes when it is not JSON). Every call is answered exactly once, never
// by the fallback of a dropped reply, and the shell's own ends hold up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/env.h"
#include "fuzz_support.h"
#include "main/router.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "tests/main/setup/sim_shell.h"

namespace {

using namespace std::chrono_literals;

// Left out: the commands that reach the release server on the network or
// start outside programs of this machine (sound capture, the compile-cache
// warm-up, a capture and its recogniser).
const std::set<std::string, std::less<>> kLeftOut = {
    "check_for_update",       "install_update",          "warm_compile_cache_after_install",
    "desktop_start_voice_aec", "desktop_start_audio_rec", "appshots_trigger",
    "appshots_trigger_for_pid"};

// The folders of the whole run: HOME, the data folder and the XDG ones.
void private_folders() {
  static const bool made = [] {
    namespace fs = std::filesystem;
    const fs::path root = fuzz::run_folder();
    core::env_set("HOME", (root / "home").string());
    core::env_set("KEELWORK_DATA_DIR", (root / "data").string());
    fs::create_directories(root / "home");
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      fs::create_directories(root / xdg);
      fs::permissions(root / xdg, fs::perms::owner_all);
      core::env_set(xdg, (root / xdg).string());
    }
    return true;
  }();
  (void)made;
}

struct Count {
  std::atomic<int> answers{0};
  std::atomic<bool> dropped{false};
};

void invoke(std::string command, wendle::IpcPayload payload, std::optional<std::string> window,
            const std::shared_ptr<Count>& count, wendle::AppHandle app, const wendle::RouterContext& router) {
  wendle::IpcRequest request;
  request.command = std::move(command);
  request.payload = std::move(payload);
  request.window_label = window.value_or("");
  request.app = std::move(app);
  wendle::invoke_shell_command(std::move(request), wendle::IpcReply([count](core::Result<core::JsonValue> answer) {
                                 if (!answer && answer.error().text() == platform::kUnansweredCallError) count->dropped = true;
                                 ++count->answers;
                               }),
                               router);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  std::string_view head = input.substr(0, newline);
  const std::string_view args = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  std::optional<std::string> window = std::string("main");
  if (const auto at = head.find('@'); at != std::string_view::npos) {
    window = at + 1 < head.size() ? std::optional<std::string>(std::string(head.substr(at + 1))) : std::nullopt;
    head = head.substr(0, at);
  }
  if (kLeftOut.contains(head)) return 0;

  private_folders();
  // A fresh shell each time: a finding must reproduce from its input.
  auto app = platform::sim::SimApplication::create();
  auto sim = platform::sim::make_sim_services(app);
  auto shell = wendle::testing::build_sim_shell(app, sim.services());
  FUZZ_CHECK(shell.has_value());

  wendle::IpcPayload payload;
  if (auto json = core::parse_json_text(args)) payload = std::move(*json);
  else payload = std::vector<std::uint8_t>(args.begin(), args.end());
  auto count = std::make_shared<Count>();
  invoke(std::string(head), std::move(payload), window, count, app, shell->router);
  FUZZ_CHECK(app->run_until([&] { return count->answers.load() > 0; }, 10s));

  // A collector the call started ends with its shell.
  auto stop = std::make_shared<Count>();
  invoke("desktop_stop_collector", core::JsonValue::object(), "main", stop, app, shell->router);
  FUZZ_CHECK(app->run_until([&] { return stop->answers.load() > 0; }, 10s));
  (void)app->drain();
  FUZZ_CHECK(count->answers.load() == 1);
  FUZZ_CHECK(!count->dropped.load());
  return 0;
}
