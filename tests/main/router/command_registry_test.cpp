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
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_appshot_desktop.h"
#include "router_test_support.h"
#include "tests/core/temp_dir.h"

namespace wendle {
namespace {

// One-letter names keep the rows of the table below on one line. They are the value of
// Documented::synchronous, which is compared with run.synchronous() of the declaration.
constexpr bool S = true;   // synchronous: inside the call or on a serial queue
constexpr bool A = false;  // asynchronous: a task of the async run time

// One expected row. The name views a string literal, so the sets of string_view built from these
// rows stay valid for the whole run.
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
    // The plug-in modules declared as commands.
    {"plugin:app|version", S},
    {"plugin:app|name", S},
    {"plugin:app|identifier", S},
    {"plugin:app|bundle_type", S},
    {"plugin:app|wendle_version", S},
    {"plugin:app|supports_multiple_windows", S},
    {"plugin:app|register_listener", S},
    {"plugin:app|remove_listener", S},
    {"plugin:process|exit", S},
    {"plugin:process|restart", S},
    {"plugin:resources|close", S},
    {"plugin:path|resolve_directory", S},
    {"plugin:path|join", S},
    {"plugin:path|resolve", S},
    {"plugin:path|normalize", S},
    {"plugin:path|is_absolute", S},
    {"plugin:path|dirname", S},
    {"plugin:path|extname", S},
    {"plugin:path|basename", S},
    {"plugin:dialog|open", S},
    {"plugin:dialog|save", S},
    {"plugin:opener|open_url", S},
    {"plugin:opener|open_path", S},
    {"plugin:opener|reveal_item_in_dir", S},
    {"plugin:event|listen", S},
    {"plugin:event|unlisten", S},
    {"plugin:event|emit", S},
    {"plugin:event|emit_to", S},
    {"plugin:window|get_all_windows", S},
    {"plugin:window|cursor_position", S},
    {"plugin:window|available_monitors", S},
    {"plugin:window|primary_monitor", S},
    {"plugin:window|monitor_from_point", S},
    {"plugin:window|activity_name", S},
    {"plugin:window|scene_identifier", S},
    {"plugin:window|title", S},
    {"plugin:window|inner_position", S},
    {"plugin:window|outer_position", S},
    {"plugin:window|inner_size", S},
    {"plugin:window|outer_size", S},
    {"plugin:window|is_always_on_top", S},
    {"plugin:window|is_closable", S},
    {"plugin:window|is_decorated", S},
    {"plugin:window|is_enabled", S},
    {"plugin:window|is_fullscreen", S},
    {"plugin:window|is_maximizable", S},
    {"plugin:window|is_maximized", S},
    {"plugin:window|is_minimizable", S},
    {"plugin:window|is_resizable", S},
    {"plugin:window|scale_factor", S},
    {"plugin:window|theme", S},
    {"plugin:window|is_focused", S},
    {"plugin:window|is_minimized", S},
    {"plugin:window|is_visible", S},
    {"plugin:window|current_monitor", S},
    {"plugin:window|internal_toggle_maximize", S},
    {"plugin:webview|get_all_webviews", S},
    {"plugin:webview|internal_toggle_devtools", S},
    {"plugin:webview|webview_position", S},
    {"plugin:webview|webview_size", S},
    {"plugin:global-shortcut|register", S},
    {"plugin:global-shortcut|unregister", S},
    {"plugin:notification|is_permission_granted", A},
    {"plugin:notification|permission_state", A},
    {"plugin:notification|check_permissions", A},
    {"plugin:notification|request_permission", A},
    {"plugin:notification|notify", A},
    {"plugin:notification|show", A},
    {"plugin:notification|batch", A},
    {"plugin:notification|get_active", A},
    {"plugin:notification|get_pending", S},
    {"plugin:notification|cancel", S},
    {"plugin:notification|remove_active", A},
    {"plugin:notification|create_channel", S},
    {"plugin:notification|delete_channel", S},
    {"plugin:notification|list_channels", S},
    {"plugin:notification|register_action_types", S},
    {"plugin:notification|register_listener", S},
    {"plugin:updater|check", A},
    {"plugin:updater|download", A},
    {"plugin:updater|install", A},
    {"plugin:updater|download_and_install", A},
};

// Builds the registry the program would use, over an empty StateRegistry of its own. A failure to
// build is recorded as a test failure and an empty registry is returned, so callers may
// dereference the result without a check and then fail on the names they miss.
std::shared_ptr<const CommandRegistry> assembled() {
  auto registry = shell_command_registry(std::make_shared<StateRegistry>());
  EXPECT_TRUE(registry) << (registry ? "" : registry.error().text());
  return registry ? *registry : std::make_shared<CommandRegistry>();
}

// A name is the key the router looks a command up by, so a second declaration of it would leave
// one of the two out of reach. The loop gathers names in a set and checks each declaration on its
// own.
TEST(CommandRegistry, NamesAreUniqueAndEveryCommandHasAHandler) {
  auto registry = assembled();
  std::set<std::string> names;
  for (const auto& decl : registry->commands()) {
    SCOPED_TRACE(decl.name);
    // insert() gives false in `second` when the set already holds the name, which is how a repeat
    // shows up.
    EXPECT_TRUE(names.insert(decl.name).second) << "declared twice";
    EXPECT_TRUE(decl.body);
    // The addresses are compared, not the contents: find() must lead back to this very element of
    // commands(). A copy, or another declaration of the same name, fails here.
    EXPECT_EQ(registry->find(decl.name), &decl);
    // The queue's name has a meaning for the serial mode alone, so an empty one is accepted for
    // the other modes.
    if (decl.run.kind == RunKind::serial_queue) {
      EXPECT_FALSE(decl.run.queue.empty());
    }
  }
}

// Compares table and registry in both directions and then by size, so a command that is added,
// removed or moved between synchronous and asynchronous needs its row in kDocumented changed too.
// The order of the rows is not compared.
TEST(CommandRegistry, NamesAndModesAreTheDocumentedOnes) {
  auto registry = assembled();
  std::set<std::string_view> documented;
  for (const auto& row : kDocumented) {
    SCOPED_TRACE(std::string(row.name));
    documented.insert(row.name);
    // An ASSERT, since the next check reads through decl. It ends the test at the first missing
    // command, so later rows are not reported in that run.
    const CommandDecl* decl = registry->find(row.name);
    ASSERT_NE(decl, nullptr) << "documented but not declared";
    EXPECT_EQ(decl->run.synchronous(), row.synchronous);
  }
  // The other direction: a declared command without a row is reported by name, and the loop goes
  // on to the rest.
  for (const auto& decl : registry->commands()) {
    EXPECT_TRUE(documented.contains(decl.name)) << decl.name << " is declared but not documented";
  }
  // Catches what the two loops let through, a row written twice. With "pip_hide" listed two times
  // both lookups succeed and the set holds it once, but the table is one longer than the registry.
  EXPECT_EQ(registry->commands().size(), std::size(kDocumented));
  // Only the picture-in-picture window may send its controls.
  for (const auto& decl : registry->commands()) {
    SCOPED_TRACE(decl.name);
    if (decl.name == "pip_control") {
      // Comparing with an engaged optional fails both for another window and for no restriction at
      // all.
      EXPECT_EQ(decl.only_window, std::optional<std::string_view>("computer-use-pip"));
    } else {
      // A restriction on another command would shut out the windows that call it now, so a new one
      // has to be named in this test.
      EXPECT_FALSE(decl.only_window);
    }
  }
}

// Every command the grants let a page call is declared, plug-in commands as
// the shell's own; the only granted modules without a declaration are those
// the shell leaves out on purpose (it builds its own menus and tray).
TEST(CommandRegistry, EveryCommandTheGrantsAllowIsDeclared) {
  // The table maps a command's name to its grants. The first loop goes from grants to declarations
  // and the last from documented commands to grants, with `granted` carrying the names between
  // them.
  auto registry = assembled();
  auto table = resolve_command_grants(build_permission_manifests(), grant_rules());
  ASSERT_TRUE(table) << table.error();
  // Module names as they stand between "plugin:" and the bar, not whole command names.
  const std::set<std::string_view> left_out{"menu", "tray", "image"};
  // std::less<> lets contains() take the string_view of a documented row without first making a
  // std::string of it.
  std::set<std::string, std::less<>> granted;
  for (const auto& [name, grants] : *table) {
    // A name may be in the table with no grant left. No page may call it then, so it needs no
    // declaration and does not count as granted.
    if (grants.empty()) continue;
    SCOPED_TRACE(name);
    if (name.starts_with("plugin:")) {
      // 7 is the length of "plugin:". For "plugin:tray|new" rest is "tray|new" and module is
      // "tray". Without a bar find() gives npos, and substr takes the whole rest as the module.
      const std::string_view rest = std::string_view(name).substr(7);
      const std::string_view module = rest.substr(0, rest.find('|'));
      if (left_out.contains(module)) {
        // The exception cuts both ways: once the shell declares such a module, its name has to
        // leave left_out, or its commands would go unchecked here.
        EXPECT_FALSE(registry->declares_module(module)) << "a module the shell leaves out is declared";
        continue;
      }
    }
    // Reached after the left-out modules were skipped, so a documented command of such a module
    // would fail the loop below.
    granted.insert(name);
    EXPECT_NE(registry->find(name), nullptr) << "a page may call it, but no subsystem declares it";
  }
  for (const auto& row : kDocumented) {
    EXPECT_TRUE(granted.contains(row.name)) << row.name << " is declared, but no grant lets a page call it";
  }
}

// No module answers a plug-in command that no page may call.
TEST(CommandRegistry, EveryDeclaredPluginCommandIsGranted) {
  auto registry = assembled();
  auto table = resolve_command_grants(build_permission_manifests(), grant_rules());
  ASSERT_TRUE(table) << table.error();
  for (const auto& decl : registry->commands()) {
    // The shell's own commands are passed over; their grants are checked through the documented
    // rows in the test above.
    if (!decl.name.starts_with("plugin:")) continue;
    // Absent from the table and present with no grants mean the same to a page, so both fail. The
    // end() test comes first because the second half reads through the iterator.
    auto granted = table->find(decl.name);
    EXPECT_TRUE(granted != table->end() && !granted->second.empty()) << decl.name << " is declared but has no grant";
  }
}

// The two commands no other test reached: each answers through its real
// handler, never "not found".
TEST(CommandRegistry, PermissionRequestsReachTheirHandlers) {
  testing_support::IsolatedHome home;  // the hotkey request writes to the event log
  auto registry = assembled();
  // Separate from the StateRegistry used inside assembled(). The handlers find the services
  // through the context, so what a test wants them to use has to be managed here before the first
  // call.
  auto states = std::make_shared<StateRegistry>();
  auto services = std::make_shared<platform::Services>();
  // Kept under its own type as well, so that the calls it recorded can be read at the end.
  auto probes = std::make_shared<platform::sim::PermissionProbesSim>();
  services->permission_probes = probes;
  services->appshot_hotkey = std::make_shared<platform::sim::SimAppshotHotkeyTap>();
  states->manage(services);
  RouterContext context{states, registry};

  auto box = std::make_shared<test::AnswerBox>();
  test::invoke(test::make_call("desktop_request_microphone_permission", core::JsonValue::object(), box), context);
  auto answer = box->wait();
  // There are two ways to fail: no answer came within the wait, or the answer is an error. The
  // message tells which, and the lines below may read the value.
  ASSERT_TRUE(answer && answer->value) << (answer ? answer->value.error().text() : "no answer");
  // Any of the three words will do. The test is about reaching the handler, not about the state of
  // the permission.
  const std::set<std::string> words{"granted", "denied", "unknown"};
  EXPECT_TRUE(words.contains(answer->value->get<std::string>())) << answer->value->dump();

  // A new box for the second call, or wait() could hand back the first call's answer.
  box = std::make_shared<test::AnswerBox>();
  auto call = test::make_call("appshots_request_hotkey_access", core::JsonValue::object(), box);
  // Must be set before the call is moved into invoke() below.
  call.request.app = platform::sim::SimApplication::create();
  test::invoke(std::move(call), context);
  answer = box->wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer && answer->value) << (answer ? answer->value.error().text() : "no answer");
  // The text is compared as dumped, so the order of the keys and the lack of spaces count as well
  // as the values.
  EXPECT_EQ(answer->value->dump(), R"({"permissionGranted":false,"tapInstalled":false,"devChannel":false})");
  const auto calls = probes->calls();
  // Shows that the handler went through the simulated probes and asked for access one time, with
  // no repeat after the refusal.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_listen_event_access"), 1);
}

}  // namespace
}  // namespace wendle
