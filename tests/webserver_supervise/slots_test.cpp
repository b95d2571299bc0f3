/*
 * Drives the slot that holds the web server's process, with plain `sh` children as the server.
 * Storing a child hands it over: once shutdown has begun it is refused and ended, otherwise it
 * takes the slot and the child held before is ended. Pids are noted before the move, so that the
 * tests can check afterwards which processes are gone.
 */
#include "webserver_supervise/slots.h"

#include <gtest/gtest.h>

#include "tests/webserver_supervise/support.h"

namespace {

using namespace wendle;

core::Child start(const std::vector<std::string>& sh) {
  core::SpawnOptions o;
  o.program = "sh";
  o.args = sh;
  o.stdin_mode = core::StdinMode::Pipe;
  auto c = core::spawn(o);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// A respawn that lost the race to the exit says so; the start-up's first
// launch (whose caller ends with the exit's own error) says nothing.
TEST(Slots, ChildArrivingAfterShutdownBeganIsKilledAndReaped) {
  struct Case {
    RefusedStore refused;
    bool line_printed;
  } cases[] = {{RefusedStore::report, true}, {RefusedStore::quiet, false}};
  for (const auto& c : cases) {
    AppState state;
    core::FakeClock clock;
    state.shutting_down = true;
    // `exec` turns the shell into the sleep, so the noted pid is the sleep itself and no
    // grandchild is left.
    core::Child child = start({"-c", "exec sleep 600"});
    const pid_t pid = child.pid();
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_web_server_child(state, std::move(child), clock, c.refused), std::nullopt);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(state.web_server_pid());
    // A zombie still answers kill(pid, 0), so this holds only if the child was reaped as well as
    // killed.
    EXPECT_TRUE(wsupport::process_gone(pid));
    EXPECT_EQ(printed.find("shutting-down raced the respawn") != std::string::npos, c.line_printed) << printed;
  }
}

TEST(Slots, ReplacedChildIsAskedToStopAndReaped) {
  struct Case {
    const char* name;
    // An ignored signal stays ignored across exec, so the second script's sleep neither reads its
    // input nor heeds SIGTERM.
    std::vector<std::string> script;
  } cases[] = {
      {"stops at end of input", {"-c", "exec cat >/dev/null"}},
      {"ignores end of input", {"-c", "trap '' TERM; exec sleep 600"}},
  };
  for (const auto& c : cases) {
    AppState state;
    core::FakeClock clock;
    core::Child first = start(c.script);
    const pid_t first_pid = first.pid();
    ASSERT_EQ(store_web_server_child(state, std::move(first), clock), static_cast<std::uint32_t>(first_pid));
    core::Child second = start({"-c", "exec cat >/dev/null"});
    const pid_t second_pid = second.pid();
    ASSERT_EQ(store_web_server_child(state, std::move(second), clock), static_cast<std::uint32_t>(second_pid));
    EXPECT_EQ(state.web_server_pid(), static_cast<std::uint32_t>(second_pid)) << c.name;
    EXPECT_TRUE(wsupport::process_gone(first_pid)) << c.name << ": no zombie left behind";
    auto taken = state.web_server.take();
    stop_and_reap(taken->child, clock, std::chrono::seconds(3));
  }
}

TEST(Slots, DaemonRecordIsReplacedWithoutTouchingTheProcess) {
  AppState state;
  store_attached_daemon(state, {"Thu Dec 17 10:00:00 2026", 1});
  // Differs from the first record in both fields, so the comparison would show anything kept from
  // it.
  store_attached_daemon(state, {std::nullopt, 2});
  EXPECT_EQ(state.copy_attached_daemon(), (AttachedDaemon{std::nullopt, 2}));
}

}  // namespace
