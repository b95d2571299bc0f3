// Every granted "plugin:" command of the swept modules, called through the
// built shell's IPC entry as the page of window "main": each is answered (no
// call hangs), by its module, or with "plugin {} not found" for the modules
// the shell leaves out. Refused calls stay refused.
#include <set>

#include "context/context.h"
#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"
#include "tests/support/built_shell_fixture.h"

namespace wendle::testing {
namespace {

using platform::sim::SimPageCall;

// The modules this sweep covers, and which of them the shell leaves out.
const std::set<std::string, std::less<>> kSweptModules = {
    "app",    "event",  "path",   "process", "resources", "webview",         "window", "dialog",
    "opener", "notification", "global-shortcut", "updater", "menu", "tray", "image"};
const std::set<std::string, std::less<>> kLeftOutModules = {"menu", "tray", "image"};
// These end or restart the program, wait for the user's choice in a file
// chooser, or reach the release server; the real-page tests cover them.
const std::set<std::string, std::less<>> kNotSwept = {
    "plugin:process|exit",     "plugin:process|restart",   "plugin:dialog|open",
    "plugin:dialog|save",      "plugin:updater|check",     "plugin:updater|download",
    "plugin:updater|install",  "plugin:updater|download_and_install"};

class PluginSweep : public BuiltShellFixture {
 protected:
  void SetUp() override {
    BuiltShellFixture::SetUp();
    if (HasFatalFailure()) return;
    create_window("computer-use-pip", "wendle://localhost/pip.html");
  }

  // Generous: an answer that never comes fails as "no answer within …"
  // instead of hanging.
  platform::IpcAnswer call(SimPageCall c) { return app_->answer_call(std::move(c)); }
};

TEST_F(PluginSweep, EveryGrantedCommandIsAnswered) {
  std::map<std::string, int> swept;
  for (const auto& [name, grants] : shell_.context->command_grants) {
    if (!name.starts_with("plugin:")) continue;
    const std::string module = name.substr(7, name.find('|') - 7);
    if (!kSweptModules.contains(module) || kNotSwept.contains(name)) continue;
    SCOPED_TRACE(name);
    ++swept[module];
    auto answer = call(page_call("main", kGrantedPage, name));
    if (kLeftOutModules.contains(module)) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), "plugin " + module + " not found");
      continue;
    }
    // Called without arguments: answered with a value or the module's own
    // refusal, never as an unknown command and never left hanging.
    if (!answer.has_value()) {
      EXPECT_FALSE(answer.error().text().starts_with("no answer")) << answer.error();
      EXPECT_EQ(answer.error().text().find("not found"), std::string::npos) << answer.error();
      EXPECT_EQ(answer.error().text().find("not allowed by ACL"), std::string::npos) << answer.error();
    }
  }
  const std::map<std::string, int> expected{
      {"app", 8},          {"event", 4},  {"global-shortcut", 2}, {"image", 5},    {"menu", 22},
      {"notification", 16}, {"opener", 3}, {"path", 8},           {"resources", 1}, {"tray", 12},
      {"webview", 4},      {"window", 28}};
  EXPECT_EQ(swept, expected);
  EXPECT_FALSE(app_->loop_ended());
}

TEST_F(PluginSweep, CallsNoGrantAllowsAreStillRefused) {
  struct Case {
    SimPageCall call;
    std::string expected;
  };
  const Case cases[] = {
      {page_call("main", kGrantedPage, "plugin:window|close"), "Command plugin:window|close not allowed by ACL"},
      {page_call("main", kGrantedPage, "plugin:webview|print"), "Command plugin:webview|print not allowed by ACL"},
      {page_call("main", kGrantedPage, "plugin:menu|nothing"), "Command plugin:menu|nothing not allowed by ACL"},
      {page_call("computer-use-pip", "wendle://localhost/pip.html", "plugin:event|listen"),
       "Command plugin:event|listen not allowed by ACL"},
      {page_call("main", "http://localhost:8190/", "plugin:window|title"),
       "Command plugin:window|title not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.command + " from " + c.call.window_label);
    auto answer = call(c.call);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), c.expected);
  }
}

TEST_F(PluginSweep, ThePageReachesTheModulesWithItsArguments) {
  auto c = page_call("main", kGrantedPage, "plugin:app|identifier");
  auto id = call(c);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, shell_.context->config.identifier);

  c = page_call("main", kGrantedPage, "plugin:event|listen");
  c.payload = core::JsonValue{{"event", "surface-ping"}};
  ASSERT_TRUE(call(c).has_value());
  c = page_call("main", kGrantedPage, "plugin:event|emit_to");
  c.payload = core::JsonValue{{"target", "main"}, {"event", "surface-ping"}, {"payload", {{"n", 1}}}};
  ASSERT_TRUE(call(c).has_value());
  auto state = app_->window_state("main");
  ASSERT_FALSE(state->emitted.empty());
  EXPECT_EQ(state->emitted.back().name, "surface-ping");
  EXPECT_EQ(state->emitted.back().payload, core::JsonValue({{"n", 1}}));
}

}  // namespace
}  // namespace wendle::testing
