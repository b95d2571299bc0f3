// Every granted "plugin:" command of the swept modules, called through the
// built shell's IPC entry as the page of window "main": each is answered (no
// call hangs), by its module, or with "plugin {} not found" for the modules
// the shell leaves out. Refused calls stay refused.
#include <set>

#include "context/context.h"
#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"
#include "tests/main/setup/shell_fixture.h"
#include "tests/main/setup/sim_shell.h"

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

constexpr const char* kGrantedPage = "http://localhost:8180/?boot=1700000000000";

class PluginSweep : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto built = build_sim_shell(app_, sim_.services());
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    platform::WindowDescription pip;
    pip.label = "computer-use-pip";
    pip.url = "wendle://localhost/pip.html";
    ASSERT_TRUE(app_->create_window(pip));
  }

  platform::IpcAnswer call(SimPageCall c) {
    auto answer = app_->play_call(std::move(c));
    // Generous: an answer that never comes fails here instead of hanging.
    if (!app_->run_until([&] { return answer->ready(); }, std::chrono::seconds(30))) {
      return std::unexpected(std::string("no answer"));
    }
    return *answer->peek();
  }

  static SimPageCall page_call(std::string command, std::string window = "main", std::string url = kGrantedPage) {
    SimPageCall c;
    c.command = std::move(command);
    c.window_label = std::move(window);
    c.url = std::move(url);
    return c;
  }

  DesktopShell shell_;
};

TEST_F(PluginSweep, EveryGrantedCommandIsAnswered) {
  std::map<std::string, int> swept;
  for (const auto& [name, grants] : shell_.context->command_grants) {
    if (!name.starts_with("plugin:")) continue;
    const std::string module = name.substr(7, name.find('|') - 7);
    if (!kSweptModules.contains(module) || kNotSwept.contains(name)) continue;
    SCOPED_TRACE(name);
    ++swept[module];
    auto answer = call(page_call(name));
    if (kLeftOutModules.contains(module)) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), "plugin " + module + " not found");
      continue;
    }
    // Called without arguments: answered with a value or the module's own
    // refusal, never as an unknown command and never left hanging.
    if (!answer.has_value()) {
      EXPECT_NE(answer.error().text(), "no answer");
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
      {page_call("plugin:window|close"), "Command plugin:window|close not allowed by ACL"},
      {page_call("plugin:webview|print"), "Command plugin:webview|print not allowed by ACL"},
      {page_call("plugin:menu|nothing"), "Command plugin:menu|nothing not allowed by ACL"},
      {page_call("plugin:event|listen", "computer-use-pip", "wendle://localhost/pip.html"),
       "Command plugin:event|listen not allowed by ACL"},
      {page_call("plugin:window|title", "main", "http://localhost:8190/"),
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
  auto c = page_call("plugin:app|identifier");
  auto id = call(c);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, shell_.context->config.identifier);

  c = page_call("plugin:event|listen");
  c.payload = core::JsonValue{{"event", "surface-ping"}};
  ASSERT_TRUE(call(c).has_value());
  c = page_call("plugin:event|emit_to");
  c.payload = core::JsonValue{{"target", "main"}, {"event", "surface-ping"}, {"payload", {{"n", 1}}}};
  ASSERT_TRUE(call(c).has_value());
  auto state = app_->window_state("main");
  ASSERT_FALSE(state->emitted.empty());
  EXPECT_EQ(state->emitted.back().name, "surface-ping");
  EXPECT_EQ(state->emitted.back().payload, core::JsonValue({{"n", 1}}));
}

}  // namespace
}  // namespace wendle::testing
