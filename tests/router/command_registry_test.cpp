// The program's assembled command registry against the command permissions
// and the router's documented list of commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "context/permissions.h"
#include "main/router.h"
#include "main/shell_command_registry.h"
#include "main/shell_runtime.h"
#include "platform/services.h"
#include "shell_plugins/dialog_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/window_plugin.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_appshot_desktop.h"
#include "router_test_support.h"
#include "tests/core/temp_dir.h"

namespace wendle {
namespace {

// Checks the assembled command registry against a hand-kept table of names and run modes, and
// against the grants that decide which commands a page may call. The names are compared in both
// directions, so a command added, renamed or dropped in one place only fails here. A new command
// therefore needs a row in the table and a grant besides its declaration. Plugin commands are
// looked up in their modules' own tables instead. The last test sends two permission requests
// through their real handlers over simulated services.
constexpr bool S = true;   // synchronous: inside the call or on a serial queue
constexpr bool A = false;  // asynchronous: a task of the async run time

struct Documented {
  std::string_view name;
  bool synchronous;
};

// The router's commands as documented, in their order.
constexpr Documented kDocumented[] = {
    {"get_app_version", S},
    {"check_for_update", A},
    {"install_update", A},
    {"open_update_url", S},
    {"shutdown_web_server_for_update", S},
    {"warm_compile_cache_after_install", S},
    {"desktop_get_capabilities", A},
    {"desktop_get_permission_status", A},
    {"desktop_get_frontmost_context", A},
    {"desktop_capture_screenshot", S},
    {"desktop_get_collector_status", A},
    {"desktop_start_collector", S},
    {"desktop_stop_collector", S},
    {"desktop_list_recent_events", A},
    {"desktop_open_system_settings", S},
    {"desktop_update_analyze_text", S},
    {"desktop_request_microphone_permission", S},
    {"desktop_start_audio_rec", S},
    {"desktop_stop_audio_rec", S},
    {"desktop_start_voice_aec", S},
    {"desktop_write_voice_aec_playback", S},
    {"desktop_control_voice_aec", S},
    {"desktop_stop_voice_aec", S},
    {"desktop_get_app_icon", A},
    {"post_system_notification", A},
    {"retract_system_notification", A},
    {"set_shell_language", S},
    {"appshots_trigger", S},
    {"appshots_last_front_app", S},
    {"appshots_trigger_for_pid", S},
    {"appshots_read_image_data_url", S},
    {"appshots_read_image_data_url_by_id", S},
    {"appshots_report_composer_slot", S},
    {"appshots_set_enabled", S},
    {"appshots_skip_motion", S},
    {"appshots_set_target_session", S},
    {"appshots_set_motion_enabled", S},
    {"appshots_hotkey_status", S},
    {"appshots_request_hotkey_access", A},
    {"pip_show", S},
    {"pip_frame", S},
    {"pip_controls", S},
    {"pip_hide", S},
    {"agent_halo_show", S},
    {"agent_halo_mode", S},
    {"agent_halo_hide", S},
    {"keybindings_set_global_hotkeys", S},
    {"renderer_ready", S},
    {"pip_control", S},
};

// Notes a failed assembly as a test failure and then hands back an empty registry, so callers can
// use the pointer without a null check. ASSERT is not possible here because the function returns a
// value.
std::shared_ptr<const CommandRegistry> assembled() {
  auto registry = shell_command_registry(std::make_shared<ShellRuntime>());
  EXPECT_TRUE(registry) << (registry ? "" : registry.error());
  return registry ? *registry : std::make_shared<CommandRegistry>();
}

TEST(CommandRegistry, NamesAreUniqueAndEveryCommandHasAHandler) {
  auto registry = assembled();
  std::set<std::string> names;
  for (const auto& decl : registry->commands()) {
    SCOPED_TRACE(decl.name);
    // insert() gives false in its second part when the name is already in the set.
    EXPECT_TRUE(names.insert(decl.name).second) << "declared twice";
    EXPECT_TRUE(decl.body);
    // Compares addresses: the lookup has to lead to this very entry, not to a copy or to another
    // entry of the same name.
    EXPECT_EQ(registry->find(decl.name), &decl);
    // A serial-queue command has to name its queue; the other kinds are not held to that.
    if (decl.run.kind == RunKind::serial_queue) {
      EXPECT_FALSE(decl.run.queue.empty());
    }
  }
}

TEST(CommandRegistry, NamesAndModesAreTheDocumentedOnes) {
  auto registry = assembled();
  std::set<std::string_view> documented;
  for (const auto& row : kDocumented) {
    SCOPED_TRACE(std::string(row.name));
    documented.insert(row.name);
    const CommandDecl* decl = registry->find(row.name);
    ASSERT_NE(decl, nullptr) << "documented but not declared";
    EXPECT_EQ(decl->run.synchronous(), row.synchronous);
  }
  for (const auto& decl : registry->commands()) {
    EXPECT_TRUE(documented.contains(decl.name)) << decl.name << " is declared but not documented";
  }
  // The names already match in both directions, so a difference in size means that one side lists
  // a name twice.
  EXPECT_EQ(registry->commands().size(), std::size(kDocumented));
  // Only the picture-in-picture window may send its controls.
  for (const auto& decl : registry->commands()) {
    SCOPED_TRACE(decl.name);
    if (decl.name == "pip_control") {
      EXPECT_EQ(decl.only_window, std::optional<std::string_view>("computer-use-pip"));
    } else {
      EXPECT_FALSE(decl.only_window);
    }
  }
}

TEST(CommandRegistry, EveryCommandTheGrantsAllowIsDeclared) {
  auto registry = assembled();
  auto table = resolve_command_grants(build_permission_manifests(), grant_rules());
  ASSERT_TRUE(table) << table.error();
  std::size_t app_commands = 0;
  for (const auto& [name, grants] : *table) {
    // Plugin commands have their own test below. A name without grants cannot be called by a page,
    // so it needs no declaration here.
    if (name.starts_with("plugin:") || grants.empty()) continue;
    SCOPED_TRACE(name);
    ++app_commands;
    EXPECT_NE(registry->find(name), nullptr) << "a page may call it, but no subsystem declares it";
  }
  // Closes the other direction: each granted name was found in the registry, so an equal count
  // means that no documented command lacks a grant.
  EXPECT_EQ(app_commands, std::size(kDocumented));
}

// The modules whose commands are tables: every command the grants let a page
// call is in its module's table.
TEST(CommandRegistry, EveryPluginCommandTheGrantsAllowIsInItsModulesTable) {
  auto table = resolve_command_grants(build_permission_manifests(), grant_rules());
  ASSERT_TRUE(table) << table.error();
  // The modules get null services and empty application pointers, which is enough because only
  // their command tables are read and no command is run.
  plugins::NotificationPlugin notification(nullptr, [](std::function<void()>) {});
  plugins::WindowPlugin window{std::weak_ptr<platform::Application>()};
  plugins::WebviewPlugin webview{std::weak_ptr<platform::Application>()};
  plugins::EventPlugin event{std::weak_ptr<platform::Application>()};
  plugins::DialogPlugin dialog{nullptr};
  plugins::OpenerPlugin opener{nullptr};
  const std::map<std::string_view, const plugins::TablePluginModule*> modules{
      {"notification", &notification}, {"window", &window}, {"webview", &webview},
      {"event", &event},               {"dialog", &dialog}, {"opener", &opener}};
  std::size_t checked = 0;
  for (const auto& [name, grants] : *table) {
    if (!name.starts_with("plugin:") || grants.empty()) continue;
    // Drops the 7 characters of "plugin:" and splits the rest at the bar. A name such as
    // "plugin:window|show" leaves "window|show" with the bar at 6, which gives the module "window"
    // and the command "show".
    const std::string_view rest = std::string_view(name).substr(7);
    const auto bar = rest.find('|');
    auto module = modules.find(rest.substr(0, bar));
    // A plugin that is not in the map above is passed over, so its grants are not checked here.
    if (module == modules.end()) continue;
    SCOPED_TRACE(name);
    ++checked;
    EXPECT_TRUE(module->second->commands().contains(rest.substr(bar + 1))) << "granted, but not in the module's table";
  }
  // Keeps the test from passing without a single lookup, for instance if the prefix or the module
  // names changed.
  EXPECT_GT(checked, 0u);
}

// The two commands no other test reached: each answers through its real
// handler, never "not found".
TEST(CommandRegistry, PermissionRequestsReachTheirHandlers) {
  testing_support::IsolatedHome home;  // the hotkey request writes to the event log
  auto registry = assembled();
  auto states = std::make_shared<StateRegistry>();
  auto services = std::make_shared<platform::Services>();
  // Kept under its concrete type as well, because the test reads the recorded calls from it at the
  // end.
  auto probes = std::make_shared<platform::sim::PermissionProbesSim>();
  services->permission_probes = probes;
  services->appshot_hotkey = std::make_shared<platform::sim::SimAppshotHotkeyTap>();
  states->manage(services);
  RouterContext context{states, registry};

  auto box = std::make_shared<test::AnswerBox>();
  invoke_shell_command(test::make_call("desktop_request_microphone_permission", core::JsonValue::object(), box), context);
  auto answer = box->wait();
  ASSERT_TRUE(answer && answer->value) << (answer ? answer->value.error() : "no answer");
  // Fixes the words a page may receive, not which of them the simulated probe leads to.
  const std::set<std::string> words{"granted", "denied", "unknown"};
  EXPECT_TRUE(words.contains(answer->value->get<std::string>())) << answer->value->dump();

  // A fresh box, so that the first call's answer cannot be taken for the second's.
  box = std::make_shared<test::AnswerBox>();
  auto call = test::make_call("appshots_request_hotkey_access", core::JsonValue::object(), box);
  call.app = platform::sim::SimApplication::create();
  invoke_shell_command(std::move(call), context);
  answer = box->wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer && answer->value) << (answer ? answer->value.error() : "no answer");
  EXPECT_EQ(answer->value->dump(), R"({"permissionGranted":false,"tapInstalled":false,"devChannel":false})");
  const auto calls = probes->calls();
  // Exactly one request shows that the handler did ask for access, and that it did not ask twice.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_listen_event_access"), 1);
}

}  // namespace
}  // namespace wendle
