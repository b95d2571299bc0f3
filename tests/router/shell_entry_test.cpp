/*
 * Runs the desktop shell on a simulated application, from its preparation to calls made by pages.
 * The Shell helper prepares the shell, builds the context from the embedded assets, joins both
 * with the application and then adds a second window. The tests check how the start mode is
 * picked, what exists before any call, and that window, address and command decide whether a call
 * gets as far as the router.
 */
#include <gtest/gtest.h>

#include "context/context.h"
#include "main/app_state.h"
#include "main/router_stubs.h"
#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"

namespace wendle {
namespace {

using platform::sim::SimApplication;
using platform::sim::SimPageCall;

struct Shell {
  DesktopShell shell;
  std::shared_ptr<SimApplication> app = SimApplication::create();

  Shell() {
    auto prepared = prepare_desktop_shell();
    // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(prepared) << prepared.error();
    shell = std::move(*prepared);
    auto context = build_app_context(embedded_asset_table());
    EXPECT_TRUE(context) << context.error();
    auto shared = std::make_shared<const Context>(std::move(*context));
    auto built = build_desktop_shell(shell, app, shared);
    EXPECT_TRUE(built) << built.error();
    platform::WindowDescription pip;
    // The grant cases below play calls from this window, so its label and address have to agree
    // with theirs.
    pip.label = "computer-use-pip";
    pip.url = "wendle://localhost/pip.html";
    EXPECT_TRUE(app->create_window(pip));
  }
};

TEST(ShellEntry, ModeIsChosenByTheFirstArgumentOnly) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_notify_only_invocation(Args{"--notify-only"}));
  // Arguments after the first are not judged here, so a title option without its value still
  // selects this mode.
  EXPECT_TRUE(is_notify_only_invocation(Args{"--notify-only", "--title"}));
  EXPECT_FALSE(is_notify_only_invocation(Args{}));
  // The flag counts in first place and as a whole word: behind another option, or with "=1"
  // attached, it is not recognised.
  EXPECT_FALSE(is_notify_only_invocation(Args{"--verbose", "--notify-only"}));
  EXPECT_FALSE(is_notify_only_invocation(Args{"--notify-only=1"}));
}

TEST(ShellEntry, BuiltShellHasHiddenMainWindowAndManagedStatesBeforeAnyCall) {
  Shell s;
  auto main = s.app->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->url, "about:blank");
  EXPECT_NE(s.shell.states->get<AppState>(), nullptr);
  EXPECT_EQ(s.shell.invoke_key.size(), 20u);
}

TEST(ShellEntry, PageCallsPassTheGrantCheckBeforeTheRouter) {
  Shell s;
  // Raw JSON text that is spliced into the payload below, so it must remain a complete object.
  const std::string scope =
      R"({"conversationId":"c","runId":"r","agentId":"a","surfaceSessionId":"s"})";
  const auto pip_payload =
      nlohmann::json::parse(R"({"payload":{"version":1,"scope":)" + scope + R"(,"action":"stop"}})");
  struct Case {
    std::string window;
    std::string url;
    std::string command;
    nlohmann::json payload;
    std::string expected;  // the rejection text
  };
  // The expected text tells how far a call got. An ACL text means the grant check stopped it; an
  // unavailable command or a missing key means it passed and was refused later. Ports 8180 and
  // 8189 pass for window main while 8190 does not, and a misspelt command is refused by the check,
  // before the router could call it not found.
  const Case cases[] = {
      {"main", "http://localhost:8180/", "get_app_version", nlohmann::json::object(),
       command_unavailable_error("get_app_version")},
      {"main", "http://localhost:8189/chat", "retract_system_notification", nlohmann::json::object(),
       "invalid args `id` for command `retract_system_notification`: command "
       "retract_system_notification missing required key id"},
      {"main", "wendle://localhost/index.html", "pip_show", nlohmann::json::object(),
       command_unavailable_error("pip_show")},
      {"main", "http://localhost:8190/", "get_app_version", nlohmann::json::object(),
       "Command get_app_version not allowed by ACL"},
      {"main", "http://localhost:8180/", "pip_control", pip_payload,
       "Command pip_control not allowed by ACL"},
      {"main", "http://localhost:8180/", "get_app_versio", nlohmann::json::object(),
       "Command get_app_versio not allowed by ACL"},
      {"computer-use-pip", "wendle://localhost/pip.html", "pip_control", pip_payload,
       command_unavailable_error("pip_control")},
      {"computer-use-pip", "wendle://localhost/pip.html", "pip_show", nlohmann::json::object(),
       "Command pip_show not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.url + " " + c.command);
    SimPageCall call;
    call.window_label = c.window;
    call.url = c.url;
    call.command = c.command;
    call.payload = c.payload;
    auto answer = s.app->play_call(call)->wait();
    // Calls that pass the grant check are rejected too, by a stub or for a missing argument, so a
    // value here is wrong in every case.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected);
  }
}

}  // namespace
}  // namespace wendle
