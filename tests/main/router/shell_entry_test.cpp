/*
 * Builds the shell on the simulated platform and checks what it promises before and during page
 * calls. Most tests make a fresh Shell, play a page call through the simulated application and
 * wait for its answer, so the call passes the grant check, the router and the command as one path.
 * The handler test swaps the installed handler for its own, and the hotkey test follows the
 * opposite direction, from a key press to an event in the page. Expected errors are compared as
 * whole strings, so a change of wording in a command or in the argument reader shows up here.
 */
#include <gtest/gtest.h>

#include "context/context.h"
#include "shell_records/app_state.h"
#include "main/shell_entry.h"
#include "main/shell_entry_ipc.h"
#include "main/main_window.h"
#include "platform/linux/page_message.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "tests/main/setup/sim_shell_fixture.h"

namespace wendle {
namespace {

using platform::sim::SimApplication;
using platform::sim::SimPageCall;

// The shell with the picture-in-picture window open beside window "main".
struct Shell : testing::SimShell {
  // Two Shells given the same bus stand for two launches of the program: the first one runs, the
  // second finds it and hands over.
  explicit Shell(std::shared_ptr<platform::sim::SimInstanceBus> bus = nullptr)
      : SimShell(std::move(bus), {{"--flag"}, "/"}) {
    // A launch that was handed over must end up with no window at all, which the later-launch test
    // checks; creating the second window here would break that.
    if (shell.handed_over) return;
    platform::WindowDescription pip;
    // The label and the URL must match the rows for this window in the grant test, since a call is
    // judged by the window and page it comes from.
    pip.label = "computer-use-pip";
    pip.url = "wendle://localhost/pip.html";
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function in a way a
    // constructor does not allow.
    EXPECT_TRUE(app->create_window(pip));
  }
};

TEST(ShellEntry, ModeIsChosenByTheFirstArgumentOnly) {
  using Args = std::vector<std::string>;
  // The list holds the arguments without the program name, so the flag has to be element 0;
  // whatever follows it does not matter.
  EXPECT_TRUE(is_notify_only_invocation(Args{"--notify-only"}));
  EXPECT_TRUE(is_notify_only_invocation(Args{"--notify-only", "--title"}));
  EXPECT_FALSE(is_notify_only_invocation(Args{}));
  // The same flag in second place does not count, so an ordinary launch that happens to carry it
  // still builds the shell.
  EXPECT_FALSE(is_notify_only_invocation(Args{"--verbose", "--notify-only"}));
  // The argument is compared whole: a value attached with "=" makes it a different argument.
  EXPECT_FALSE(is_notify_only_invocation(Args{"--notify-only=1"}));
}

TEST(ShellEntry, BuiltShellHasHiddenMainWindowAndManagedStatesBeforeAnyCall) {
  Shell s;
  auto main = s.app->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  // The window exists before its page does: it stays blank and hidden until setup sends it to the
  // real address.
  EXPECT_EQ(main->url, "about:blank");
  EXPECT_NE(s.shell.states->get<AppState>(), nullptr);
  EXPECT_EQ(s.shell.invoke_key.size(), 20u);
}

TEST(ShellEntry, EveryStateACommandUsesIsManagedBeforeAnyCall) {
  Shell s;
  ASSERT_TRUE(s.shell.router.commands);
  // The setup sequence registers it as it sends window "main" to its page,
  // the only page that calls the one command that uses it.
  const StateKey set_up_later = state_key<MainWindowPresented>();
  // Walks the declarations themselves, so a newly added command is covered without touching this
  // test.
  for (const auto& decl : s.shell.router.commands->commands()) {
    for (std::size_t i = 0; i < decl.states.size(); ++i) {
      if (decl.states[i] == set_up_later) continue;
      // Not fatal, so one run lists every missing state; the position in the message counts from
      // 1.
      EXPECT_NE(s.shell.states->find(decl.states[i]), nullptr)
          << decl.name << ": state " << i + 1 << " of " << decl.states.size() << " is not managed";
    }
  }
}

TEST(ShellEntry, ALaterLaunchIsHandedOverAndBuildsNothing) {
  auto bus = std::make_shared<platform::sim::SimInstanceBus>();
  Shell first(bus);
  // If the first launch were itself handed over, the rest would prove nothing about a later one.
  ASSERT_FALSE(first.shell.handed_over);
  ::testing::internal::CaptureStderr();
  // Only this construction is captured, so the text checked below comes from the second launch and
  // not from the first.
  Shell second(bus);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second.shell.handed_over);
  // The simulated instance names no process.
  EXPECT_NE(said.find("Tolvane is already running: its window was brought to the front\n"), std::string::npos) << said;
  // The two applications are separate objects, so the second having no window says nothing about
  // the first, whose main window must still be there.
  EXPECT_TRUE(second.app->window_labels().empty());
  EXPECT_TRUE(first.app->window_state("main").has_value());
}

TEST(ShellEntry, AppVersionComesFromTheContext) {
  Shell s;
  SimPageCall call;
  call.url = "http://localhost:8180/";
  call.command = "get_app_version";
  auto answer = s.app->play_call(call)->wait();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, s.shell.context->config.version);
  // Without this, an empty version on both sides would pass the comparison above.
  EXPECT_FALSE(s.shell.context->config.version.empty());
}

TEST(ShellEntry, HandlersReachThePlugInsThroughTheRegistry) {
  Shell s;
  auto handlers = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(handlers->add({command("get_app_version", kRunInline, [](CommandCall& call) -> core::Result<core::JsonValue> {
    auto services = call.states().get<platform::Services>();
    if (!services || !services->notifications) return core::fail("no plug-ins");
    return core::JsonValue(call.app()->backend_name());
  })}));
  // Installed under the shell's own invoke key and with its own states, so only the set of
  // commands differs from the built shell.
  s.shell.app->set_ipc_handler(s.shell.invoke_key,
                               make_shell_ipc_handler(s.shell.context, s.shell.app,
                                                      RouterContext{s.shell.states, handlers}));
  SimPageCall call;
  call.url = "http://localhost:8180/";
  call.command = "get_app_version";
  auto answer = s.app->play_call(call)->wait();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The backend's name instead of a version shows that the replacement ran.
  EXPECT_EQ(*answer, "sim");
}

// Needed for pieces longer than one byte, such as an accented letter in UTF-8; the string
// constructor repeats a single char only.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The reader names the offending field and then lists the accepted ones in a fixed order, so a
// field added to the request changes this text.
std::string unknown_collector_field(std::string_view field) {
  return fmt::format(
      "invalid args `request` for command `desktop_start_collector`: unknown field `{}`, expected one of "
      "`intervalSecs`, `captureScreenshots`, `redactSensitiveContexts`, `retentionDays`, `dedupeWindowSecs`, "
      "`maxRecentEvents`, `maxScreenshotDiskMb`",
      field);
}

TEST(ShellEntry, PageCallsPassTheGrantCheckBeforeTheRouter) {
  Shell s;
  const std::string scope =
      R"({"conversationId":"c","runId":"r","agentId":"a","surfaceSessionId":"s"})";
  const auto pip_payload =
      core::JsonValue::parse(R"({"payload":{"version":1,"scope":)" + scope + R"(,"action":"stop"}})");
  // Differs from the payload above only in the case of the action, which is enough for the command
  // to refuse it.
  const auto pip_shouted =
      core::JsonValue::parse(R"({"payload":{"version":1,"scope":)" + scope + R"(,"action":"STOP"}})");
  struct Case {
    std::string window;
    std::string url;
    std::string command;
    core::JsonValue payload;
    std::string expected;  // the rejection text
  };
  // A row with a command's own error proves that the call passed the grant check; a row ending in
  // "not allowed by ACL" stopped there. Window, page and command all count: ports 8180 and 8189
  // pass but 8190 does not, and pip_control is refused from "main". Long names keep at most 128
  // bytes: "a" plus 63 two-byte letters is 127, and a 64th would end at 129, so it is dropped
  // whole; the full length is 1 + 200 * 2 = 401.
  const Case cases[] = {
      {"main", "http://localhost:8180/", "appshots_trigger_for_pid", core::JsonValue({{"pid", 0}}),
       "Appshots target pid must be positive"},
      {"main", "http://localhost:8189/chat", "retract_system_notification", core::JsonValue::object(),
       "invalid args `id` for command `retract_system_notification`: command "
       "retract_system_notification missing required key id"},
      {"main", "wendle://localhost/index.html", "agent_halo_mode", core::JsonValue{{"mode", "Idle"}},
       "unknown halo mode: Idle"},
      {"main", "http://localhost:8190/", "get_app_version", core::JsonValue::object(),
       "Command get_app_version not allowed by ACL"},
      {"main", "http://localhost:8180/", "pip_control", pip_payload,
       "Command pip_control not allowed by ACL"},
      {"main", "http://localhost:8180/", "get_app_versio", core::JsonValue::object(),
       "Command get_app_versio not allowed by ACL"},
      {"computer-use-pip", "wendle://localhost/pip.html", "pip_control", pip_shouted,
       "invalid Surface PiP control intent"},
      {"computer-use-pip", "wendle://localhost/pip.html", "pip_show", core::JsonValue::object(),
       "Command pip_show not allowed by ACL"},
      // A name of any length comes back cut, on a character.
      {"main", "http://localhost:8180/", std::string(10 << 20, 'x'), core::JsonValue::object(),
       "Command " + std::string(128, 'x') + "\u2026 (10485760 bytes) not allowed by ACL"},
      {"main", "http://localhost:8180/", "a" + repeated("\u00e9", 200), core::JsonValue::object(),
       "Command a" + repeated("\u00e9", 63) + "\u2026 (401 bytes) not allowed by ACL"},
      // The collector's request is read strictly: no field is ignored.
      {"main", "http://localhost:8180/", "desktop_start_collector", core::JsonValue{{"request", {{"intervalMs", -5}}}},
       unknown_collector_field("intervalMs")},
      {"main", "http://localhost:8180/", "desktop_start_collector",
       core::JsonValue{{"request", {{"screenshot", "maybe"}}}}, unknown_collector_field("screenshot")},
      {"main", "http://localhost:8180/", "desktop_start_collector",
       core::JsonValue{{"request", {{"captureScreenshots", "maybe"}}}},
       "invalid args `request` for command `desktop_start_collector`: invalid type: string \"maybe\", expected a "
       "boolean"},
      {"main", "http://localhost:8180/", "desktop_start_collector", core::JsonValue{{"request", {{"intervalSecs", -5}}}},
       "invalid args `request` for command `desktop_start_collector`: invalid value: integer `-5`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.url + " " + c.command);
    SimPageCall call;
    call.window_label = c.window;
    call.url = c.url;
    call.command = c.command;
    call.payload = c.payload;
    auto answer = s.app->play_call(call)->wait();
    // Fatal, because the next line reads the error, which a successful answer does not have.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), c.expected);
  }
}

// The payload as the page wrote it, read by the simulated page and by the real
// backend's message reader: a repeated key reaches the command's reader.
TEST(ShellEntry, PagePayloadsReachTheRouterWithTheirRepeatsAndAnswersKeepTheirOrder) {
  struct Case {
    std::string command;
    std::string payload;
    std::string expected;  // error text, or "<ok: JSON>"
  };
  // The two hotkey rows differ in kind: the first repeats a key inside a list element and is
  // refused, the second gives the keys in reverse order and gets them back in the declared order,
  // actionId first.
  const Case cases[] = {
      {"set_shell_language", R"({"lang":"en","lang":"fr"})",
       "invalid args `lang` for command `set_shell_language`: duplicate field `lang`"},
      {"appshots_report_composer_slot", R"({"slot":{"x":1,"y":2,"width":3,"height":4,"y":5}})",
       "invalid args `slot` for command `appshots_report_composer_slot`: duplicate field `y`"},
      {"keybindings_set_global_hotkeys",
       R"({"bindings":[{"actionId":"app.toggle","accelerator":"Ctrl+Shift+K","actionId":"x"}]})",
       "invalid args `bindings` for command `keybindings_set_global_hotkeys`: duplicate field `actionId`"},
      {"keybindings_set_global_hotkeys", R"({"bindings":[{"accelerator":"Ctrl+Shift+K","actionId":"app.toggle"}]})",
       R"(<ok: [{"actionId":"app.toggle","accelerator":"Ctrl+Shift+K","registered":true,"error":null}]>)"},
      // The plug-in commands read their arguments with the same reader.
      {"plugin:event|listen", R"({"event":"first","event":"second"})",
       "invalid args `event` for command `listen`: duplicate field `event`"},
      {"plugin:event|emit", R"({"event":"first","payload":1,"payload":2})",
       "invalid args `payload` for command `emit`: duplicate field `payload`"},
      {"plugin:path|basename", R"({"path":"/a/b","path":"/c/d"})",
       "invalid args `path` for command `basename`: duplicate field `path`"},
      {"plugin:notification|notify", R"({"title":"first","title":"second"})",
       "invalid args `options` for command `notify`: duplicate field `title`"},
      {"plugin:path|basename", R"({"path":"/a/b"})", R"(<ok: "b">)"},
  };
  // Turns success and failure into one string, so a row needs a single expected text; dump keeps
  // the member order visible.
  auto describe = [](const platform::IpcAnswer& answer) {
    return answer ? "<ok: " + answer->dump() + ">" : answer.error().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    {
      // Each pass gets its own shell, so a hotkey registered or a language set by one pass cannot
      // affect the other.
      Shell s;
      SimPageCall call;
      call.url = "http://localhost:8180/";
      call.command = c.command;
      // Given as text, not as a parsed value, so that the repeated key is still there when the
      // simulated page reads it.
      call.payload_text = c.payload;
      EXPECT_EQ(describe(s.app->play_call(call)->wait()), c.expected) << "from the message text";
    }
    {
      Shell s;
      // Wraps the payload in the envelope of a page message; the repeat must survive this reader
      // too.
      auto request = platform::linux_gtk::read_page_message(
          "main", R"({"cmd":")" + c.command + R"(","payload":)" + c.payload + "}");
      ASSERT_TRUE(request) << request.error();
      SimPageCall call;
      call.url = "http://localhost:8180/";
      call.command = request->command;
      // Passes on what the reader produced, so a key it had merged would turn the expected error
      // into a success.
      call.payload = request->payload;
      EXPECT_EQ(describe(s.app->play_call(call)->wait()), c.expected) << "through the backend's reader";
    }
  }
}

TEST(ShellEntry, AGlobalHotkeyReachesThePageWithItsDeclaredMemberOrder) {
  Shell s;
  SimPageCall call;
  call.url = "http://localhost:8180/";
  call.command = "keybindings_set_global_hotkeys";
  call.payload_text = R"({"bindings":[{"actionId":"app.toggle","accelerator":"Ctrl+Shift+K"}]})";
  auto answer = s.app->play_call(call)->wait();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Pressed through the shortcut service, as the desktop would do it; the binding has to be
  // registered by then, hence the wait for the answer above.
  ASSERT_TRUE(s.services.global_shortcuts->press(platform::parse_accelerator("Ctrl+Shift+K").value()));
  // Lets pending work on the main loop run before the window's events are looked at.
  s.app->drain();
  const auto main = s.app->window_state("main");
  ASSERT_FALSE(main->emitted.empty());
  // The last event is taken, so anything sent to the window earlier does not disturb the check.
  EXPECT_EQ(main->emitted.back().name, "keybindings:global_hotkey");
  // Compared as text because the order matters: sorted by name, accelerator would come before
  // actionId.
  EXPECT_EQ(main->emitted.back().payload.dump(), R"({"actionId":"app.toggle","accelerator":"Ctrl+Shift+K"})");
}

}  // namespace
}  // namespace wendle
