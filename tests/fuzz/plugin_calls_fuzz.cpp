// A page's "plugin:" call as the IPC entry hands it on, over the simulated
// platform: the first line is "<module>|<command>", the rest the arguments
// (JSON, or raw bytes when it is not JSON). Every call is answered exactly
// once, by the module (never by the fallback for a dropped reply) and
// without leaving the loop waiting.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_dialogs.h"
#include "platform/services.h"
#include "platform/sim/sim_services.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/dialog_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/path_plugin.h"
#include "shell_plugins/window_plugin.h"
#include "tests/shell_plugins/page_calls.h"

namespace {

using namespace wendle::plugins;
using namespace std::chrono_literals;

struct Shell {
  std::shared_ptr<platform::sim::SimApplication> app = platform::sim::SimApplication::create();
  platform::sim::SimServices services = platform::sim::make_sim_services(app);
  wendle::test::PageCalls calls{{app_plugin_commands(), resources_plugin_commands(), path_plugin_commands(),
                                 dialog_plugin_commands(), opener_plugin_commands(), event_plugin_commands(),
                                 window_plugin_commands(), webview_plugin_commands(),
                                 global_shortcut_plugin_commands(), notification_plugin_commands()}};

  Shell() {
    platform::WindowDescription main;
    main.label = "main";
    main.size = {1200, 800};
    FUZZ_CHECK(app->create_window(main).has_value());
    calls.states().manage(std::make_shared<EventListeners>());
    calls.states().manage(std::make_shared<AppFacts>(AppFacts{"Tolvane", "0.34.2", "com.halvard.keelwork", "app"}));
    calls.states().manage(std::make_shared<AppListeners>());
    calls.states().manage(std::make_shared<ResourceTable>());
    const std::string home = fuzz::run_folder().string();
    calls.states().manage(std::make_shared<PathFacts>(
        PathFacts{"com.halvard.keelwork", fuzz::run_folder() / "Resources",
                  [home](std::string_view name) -> std::optional<std::string> {
                    if (name == "HOME") return home;
                    return std::nullopt;
                  }}));
    auto shared = std::make_shared<platform::Services>();
    shared->dialogs = services.dialogs;
    shared->opener = services.opener;
    calls.states().manage(shared);
    calls.states().manage(std::make_shared<OpenerScopes>());
    shared->notifications = services.notifications;
    calls.states().manage(std::make_shared<NotificationChannels>());
    calls.states().manage(std::make_shared<PageShortcuts>(services.global_shortcuts, app));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  const std::string_view args = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  // A fresh platform each time: a finding must reproduce from its input.
  Shell shell;
  platform::IpcRequest request = fuzz::plugin_request(name, args);

  struct Count {
    std::atomic<int> answers{0};
    std::atomic<bool> dropped{false};
  };
  auto count = std::make_shared<Count>();
  {
    platform::IpcReply reply([count](platform::IpcAnswer answer) {
      if (!answer && answer.error().text() == platform::kUnansweredCallError) count->dropped = true;
      ++count->answers;
    });
    shell.calls.send(std::move(request), std::move(reply), shell.app);
  }
  // A dialog the call opened is closed, as a user would; then the answer
  // must come.
  const bool answered = shell.app->run_until(
      [&] {
        while (shell.services.dialogs->close()) {
        }
        while (shell.services.dialogs->cancel_file()) {
        }
        return count->answers.load() > 0;
      },
      10s);
  FUZZ_CHECK(answered);
  FUZZ_CHECK(shell.services.dialogs->wait_until_answered(10s));
  FUZZ_CHECK(count->answers.load() == 1);
  FUZZ_CHECK(!count->dropped.load());
  return 0;
}
