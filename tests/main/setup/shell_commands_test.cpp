/*
 * Sends shell commands through invoke_shell_command and checks both the answer and what the
 * command leaves behind. SetUp registers the command set and puts a RunningShell in the state
 * registry, call() turns one request into one answer, and the test then reads the event log and
 * the data folder.
 */
#include "main/router.h"
#include "main/shell_commands.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

// The shell's own commands through the router, as a page calls them.
class ShellCommandsTest : public ShellFixture {
 protected:
  // The base SetUp has to run first: it makes rt_ and the registry that RunningShell and the
  // router context are built from.
  void SetUp() override {
    ShellFixture::SetUp();
    auto handlers = std::make_shared<CommandRegistry>();
    rt_->states->manage(std::make_shared<RunningShell>(RunningShell{rt_}));
    ASSERT_TRUE(handlers->add(shell_commands()));
    router_ = RouterContext{rt_->states, std::move(handlers), nullptr};
  }

  // The reply is written to a local variable, so it must arrive before invoke_shell_command
  // returns; with no reply by then, answer.value() throws.
  core::Result<core::JsonValue> call(std::string command, core::JsonValue payload) {
    std::optional<core::Result<core::JsonValue>> answer;
    IpcRequest c;
    c.command = std::move(command);
    c.payload = std::move(payload);
    c.app = app_;
    c.window_label = "main";
    invoke_shell_command(std::move(c), IpcReply([&](core::Result<core::JsonValue> a) { answer = std::move(a); }),
                         router_);
    return answer.value();
  }

  RouterContext router_;
};

TEST_F(ShellCommandsTest, CommandsReachTheRunningShell) {
  create_main_window();
  rt_->states->manage(std::make_shared<MainWindowPresented>());
  EXPECT_EQ(call("renderer_ready", core::JsonValue::object()).value(), core::JsonValue(nullptr));
  // Answered like the first call, but it must add no second record to the log.
  EXPECT_EQ(call("renderer_ready", core::JsonValue::object()).value(), core::JsonValue(nullptr));
  auto presented = events("desktop-shell-window-presented");
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0]["presentedVia"], "invoke-command");

  EXPECT_EQ(call("set_shell_language", core::JsonValue{{"lang", "en"}}).value(), core::JsonValue(nullptr));
  EXPECT_EQ(read_file(data_ / "shell-language"), "en");

  auto bound = call("keybindings_set_global_hotkeys",
                    core::JsonValue{{"bindings", core::JsonValue::array({core::JsonValue::array({"app.toggle", "Ctrl+K"})})}});
  ASSERT_TRUE(bound) << bound.error();
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(bound->dump(), R"([{"actionId":"app.toggle","accelerator":"Ctrl+K","registered":true,"error":null}])");

  auto bad = call("keybindings_set_global_hotkeys", core::JsonValue{{"bindings", "Ctrl+K"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid args `bindings` for command `keybindings_set_global_hotkeys`")) << bad.error();
}

}  // namespace
}  // namespace wendle::testing
