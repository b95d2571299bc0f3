/*
 * Pins the router's command table and the way calls are looked up and answered. A hand-written
 * list of names and modes is compared with the table index by index, so order counts as well as
 * content. The other tests send calls through invoke_shell_command and read the reply from an
 * AnswerBox: unknown names come back as not found, stubbed commands with their unavailable error,
 * and a command with a newly set handler with that handler's value.
 */
#include <gtest/gtest.h>

#include <set>

#include "main/async_runtime.h"
#include "main/router.h"
#include "main/router_stubs.h"
#include "router_test_support.h"

namespace wendle {
namespace {

constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

struct Expected {
  std::string_view name;
  CommandMode mode;
};

// The router's list, in its order.
constexpr Expected kExpected[] = {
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

TEST(RouterTable, EveryCommandResolvesToItselfWithItsMode) {
  // Ends the test before the loop if the sizes differ, since a list shorter than kCommandCount
  // would be read past its end.
  ASSERT_EQ(std::size(kExpected), kCommandCount);
  auto table = command_table();
  int async_count = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    SCOPED_TRACE(std::string(kExpected[i].name));
    auto found = find_command(kExpected[i].name);
    ASSERT_TRUE(found.has_value());
    // The lookup yields a position in the table, so moving a command without moving its row here
    // fails even when the names are unchanged.
    EXPECT_EQ(*found, i);
    EXPECT_EQ(table[i].name, kExpected[i].name);
    EXPECT_EQ(table[i].mode, kExpected[i].mode);
    if (table[i].mode == CommandMode::async) ++async_count;
  }
  // Counted from the table, this equals the rows marked A above; a command that changes mode needs
  // both its row and this number changed.
  EXPECT_EQ(async_count, 11);
}

TEST(RouterTable, NearMissesAreUnknownAndAnsweredNotFound) {
  using namespace std::literals;
  // A named string rather than a temporary, because near_misses holds views and the characters
  // must outlive the loop.
  const std::string thirty_eight(38, 'a');
  const std::string_view near_misses[] = {
      "GET_APP_VERSION",                     // capitals
      "Get_app_version",                     // one capital
      "get_app_version ",                    // trailing blank
      " get_app_version",                    // leading blank
      "get_app_versio",                      // last letter missing
      "get_app_version\0"sv,                 // an embedded NUL is part of the name
      "pip_sho",                             // 7 bytes
      "pip_controlz",                        // same length as a real name
      "appshots_trig",                       // a prefix, 13 bytes: no command has that length
      "abcdefghij",                          // 10 bytes
      thirty_eight,                          // 38 bytes
      "plugin:dialog|message",               // plug-in commands never reach the router
      "",
  };
  auto context = RouterContext{std::make_shared<StateRegistry>(), shell_command_handlers()};
  for (std::string_view name : near_misses) {
    // Copied by pointer and size to keep the NUL inside one of the names. A copy that stopped at
    // the NUL would yield get_app_version, a real command, and that case would no longer be a near
    // miss.
    std::string command(name.data(), name.size());
    SCOPED_TRACE("name: [" + command + "]");
    EXPECT_FALSE(find_command(command).has_value());

    auto box = std::make_shared<test::AnswerBox>();
    ShellCall call = test::make_call(command, core::JsonValue::object(), box);
    // A false return leaves the call unanswered and whole, which is why the same call can be moved
    // into invoke_shell_command below.
    EXPECT_FALSE(route_shell_command(call, context));
    EXPECT_FALSE(box->answered()) << "the router leaves an unknown call to the shell";

    // This layer turns the router's refusal into a reply, and the count after the wait checks that
    // the box got exactly one.
    invoke_shell_command(std::move(call), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    // The name is put in as it came, without trimming or quoting: the empty one gives "Command",
    // two blanks, then "not found".
    EXPECT_EQ(test::describe(answer->value), "Command " + command + " not found");
    EXPECT_EQ(box->answers(), 1);
  }
}

TEST(RouterTable, StubsRejectWithTheCommandName) {
  // The context holds a bare pointer to the runtime, so the runtime is declared first and
  // destroyed last.
  AsyncRuntime runtime(2, 2);
  auto states = std::make_shared<StateRegistry>();
  // Nothing has been set on these handlers, so each command named below is answered by its stub.
  auto context = RouterContext{states, std::make_shared<CommandHandlers>(), &runtime};
  // States are not looked up for a stub: their owners may not be built yet.
  for (const auto& name : {"get_app_version", "desktop_get_capabilities", "pip_show",
                           "agent_halo_hide", "desktop_get_collector_status"}) {
    SCOPED_TRACE(name);
    auto box = std::make_shared<test::AnswerBox>();
    invoke_shell_command(test::make_call(name, core::JsonValue::object(), box), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    // Reading error() makes sense only for a failed result, so a success ends the test here.
    ASSERT_FALSE(answer->value);
    EXPECT_EQ(answer->value.error(), command_unavailable_error(name));
    // The comparison above would still pass if command_unavailable_error left the name out of its
    // text; this one would not.
    EXPECT_NE(answer->value.error().find(name), std::string::npos);
  }
}

TEST(RouterTable, ReplacingAStubRoutesToTheNewHandler) {
  auto handlers = std::make_shared<CommandHandlers>();
  // A name outside the command list is refused when the handler is set, so a misspelt registration
  // shows up at once.
  EXPECT_FALSE(handlers->set("get_app_versio", [](CommandArgs&) { return core::JsonValue(); }));
  ASSERT_TRUE(handlers->set("get_app_version", [](CommandArgs& args) -> core::Result<core::JsonValue> {
    // Building the answer from args.command() lets the expected text also prove that the handler
    // was given the name of the call.
    return core::JsonValue(std::string(args.command()) + " 1.2.3");
  }));
  auto context = RouterContext{std::make_shared<StateRegistry>(), handlers};
  auto box = std::make_shared<test::AnswerBox>();
  invoke_shell_command(test::make_call("get_app_version", core::JsonValue::object(), box), context);
  EXPECT_EQ(test::describe(box->wait()->value), "<ok: \"get_app_version 1.2.3\">");
}

}  // namespace
}  // namespace wendle
