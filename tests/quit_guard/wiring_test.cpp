// The quit path as the shell's runtime and router reach it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appshots/ocr_recogniser.h"
#include "main/router.h"
#include "tests/support/temp_dir.h"
#include "main/quit_wiring.h"
#include "quit_guard/commands.h"
#include "tests/quit_guard/support.h"
#include "tests/main/router/router_test_support.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using namespace std::chrono_literals;

// The quit shells the operations build end the process for real: their
// watchdog must not reach its deadline while the test runs.
struct Runtime {
  // Declared before rt, so it is built first for the constructor to draw on and is destroyed only
  // after rt has been released.
  qsupport::QuitEnv env;
  RuntimePtr rt = std::make_shared<ShellRuntime>();

  explicit Runtime(std::shared_ptr<core::Clock> clock = std::make_shared<core::RealClock>()) : env(std::move(clock), false) {
    rt->app = env.app;
    rt->services = env.sim.services();
    rt->identity = env.shell->web->identity;
    rt->states = std::make_shared<StateRegistry>();
    // The registry shares these objects with env, so a change made by a command or an operation
    // can be read back through env.
    rt->states->manage(env.shell->web->state);
    rt->states->manage(env.coordinator);
    rt->web = env.shell->web;
  }
};

TEST(QuitWiring, UpdateShutdownCommandStopsTheServerAndAnswersNull) {
  Runtime r(std::make_shared<wsupport::FastClock>());
  core::SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  o.stdin_mode = core::StdinMode::Pipe;
  auto child = core::spawn(o);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_TRUE(store_web_server_child(*r.rt->web->state, std::move(*child), r.rt->web->time()));

  auto handlers = std::make_shared<CommandRegistry>();
  // The command reaches its quit shell through the managed states, so the source has to be there
  // before the call is routed.
  manage_quit_shell_source(*r.rt->states, r.rt);
  ASSERT_TRUE(handlers->add(quit_guard_commands()));
  auto box = std::make_shared<test::AnswerBox>();
  test::PageCall call = test::make_call("shutdown_web_server_for_update", core::JsonValue::object(), box);
  call.request.app = r.env.app;
  ASSERT_TRUE(test::route(call, RouterContext{r.rt->states, handlers, nullptr}));
  auto answer = box->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(test::describe(answer->value), "<ok: null>");
  EXPECT_TRUE(r.env.coordinator->update_shutdown);
  EXPECT_TRUE(wsupport::process_gone(pid));
  EXPECT_EQ(r.env.events("desktop-shell-process-cleanup").size(), 1u);
  EXPECT_FALSE(r.rt->web->state->shutting_down) << "a failed install may run a server again";
}

TEST(QuitWiring, OperationsWorkOnTheManagedCoordinator) {
  Runtime r;
  auto ops = make_quit_operations();
  // The pass holds for one decision: the first answers Now and clears it, so the next one meets
  // quit_in_progress and is cancelled.
  r.env.coordinator->allow_next_quit = true;
  EXPECT_EQ(ops.decide_terminate_request(r.rt), platform::TerminateReply::Now);
  EXPECT_FALSE(r.env.coordinator->allow_next_quit);
  r.env.coordinator->quit_in_progress = true;
  EXPECT_EQ(ops.decide_terminate_request(r.rt), platform::TerminateReply::Cancel);

  r.env.coordinator->terminate_reply_pending = true;
  ops.flush_pending_terminate_reply(r.rt, *r.env.coordinator, "exit_requested");
  EXPECT_FALSE(r.env.coordinator->terminate_reply_pending);
  EXPECT_TRUE(r.env.coordinator->watchdog_started);
  EXPECT_EQ(r.env.events("desktop-shell-terminate-reply-flushed").size(), 1u);

  // The resident text recogniser goes with the shell.
  testing_support::TempDir dir;
  const auto stand_in = dir.path() / "vision-ocr";
  {
    // The block closes the file before it is run. Linux refuses to execute a file that is still
    // open for writing, and the text might not have been flushed.
    std::ofstream out(stand_in);
    // exec keeps the pid, so the process the recogniser started becomes the sleep itself and no
    // second process is left behind.
    out << "#!/bin/sh\nexec sleep 600\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  ASSERT_TRUE(appshots::shell_ocr_recogniser().use(stand_in));
  // The pid is kept from before the clean-up, because running() has nothing to give afterwards.
  const auto recogniser = appshots::shell_ocr_recogniser().running();
  ASSERT_TRUE(recogniser);

  ops.cleanup_web_server_on_exit(r.rt);
  EXPECT_TRUE(r.rt->web->state->shutting_down);
  EXPECT_FALSE(appshots::shell_ocr_recogniser().running());
  EXPECT_TRUE(wsupport::process_gone(*recogniser));
}

}  // namespace
