// The end of a Linux session as the shell's terminate requests: the session
// manager's question reaches the hook's decider, the answer allows the end or
// holds it, and each question is answered once. Against a stand-in session
// manager on a private bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/session_manager_gio.h"
#include "tests/support/main_loop_wait.h"
#include "tests/support/session_manager_standin.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::TerminateHookInstall;
using platform::TerminateReply;
using platform::linux_gtk::SessionManagerHook;
using platform::linux_gtk::SessionRegistration;
using testing_support::pump_until;
using testing_support::SessionManagerStandIn;

// Plays a session manager's signals to the hook and compares, line by line, the calls the manager
// recorded in return. registered() installs a decider and waits for the registration,
// ask_clients() sends a signal, reply() settles a deferred decision and heard() returns what was
// recorded since the registration. asked_ counts calls of the decider, terminated_ those of the
// end callback. Where a manager runs, release_native() comes last, so its UnregisterClient line
// closes the record and shows that nothing else was sent before it.
const std::string kHeld = "Inhibit com.example.shell 0 Tolvane is checking whether its tasks may be stopped 1";
const std::string kRefusal = "Tolvane has tasks that are not finished";

// The hooks' callbacks capture the fixture, so a hook must not outlive it. Tests that loop over
// cases share one fixture and reset the counters themselves.
class SessionEnd : public ::testing::Test {
 protected:
  // The hook is given no bus address and finds the bus through the environment, so this must run
  // before a hook is installed.
  void SetUp() override {
    platform::linux_gtk::mark_current_thread_as_main();
    core::env_set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  std::unique_ptr<SessionManagerHook> make_hook() {
    return std::make_unique<SessionManagerHook>(platform::linux_gtk::SessionEndOptions{
        "com.example.shell", "Tolvane", [this] { ++terminated_; }});
  }
  // A hook registered with `manager`, whose decider answers `answer`.
  std::unique_ptr<SessionManagerHook> registered(SessionManagerStandIn& manager, TerminateReply answer) {
    auto hook = make_hook();
    // The answer is captured by value because the decider is called long after this function has
    // returned.
    EXPECT_EQ(hook->install([this, answer] {
      ++asked_;
      return answer;
    }), TerminateHookInstall::Installed);
    // Registration completes through the main loop; until then its state is pending.
    EXPECT_TRUE(pump_until([&] { return hook->registration() != SessionRegistration::pending; }));
    EXPECT_EQ(hook->registration(), SessionRegistration::registered);
    EXPECT_EQ(manager.clients(), std::vector<std::string>{hook->client_path()});
    // Marks where the registration's calls end. With one RegisterClient recorded this is 1, and
    // heard(manager, 1) waits for a second call and returns the list from index 1.
    first_call_ = manager.calls().size();
    return hook;
  }
  // What the manager heard since the client registered, once it heard `count`.
  std::vector<std::string> heard(SessionManagerStandIn& manager, std::size_t count) {
    // Waits for at least count calls but returns whatever is there, so a surplus call that has
    // arrived fails the comparison.
    EXPECT_TRUE(pump_until([&] { return manager.calls().size() >= first_call_ + count; }));
    const auto all = manager.calls();
    // The min keeps the range valid when the wait gave up with fewer calls than the registration
    // had.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_call_, all.size())), all.end()};
  }

  // Built with the fixture, so the address is ready in SetUp, and destroyed after the hooks and
  // managers local to a test.
  testing_support::PrivateSessionBus bus_;
  int asked_ = 0;
  int terminated_ = 0;
  std::size_t first_call_ = 0;
};

TEST_F(SessionEnd, RegistersOnceWithItsStartupIdentityAndLeavesAtTheEnd) {
  SessionManagerStandIn manager(bus_.address());
  // Must be set before the hook registers, which passes it on and removes it from the environment.
  core::env_set("DESKTOP_AUTOSTART_ID", "startup-7");
  auto hook = registered(manager, TerminateReply::Now);
  EXPECT_EQ(manager.calls(), std::vector<std::string>{"RegisterClient com.example.shell startup-7"});
  EXPECT_FALSE(core::env_get("DESKTOP_AUTOSTART_ID")) << "the programs it starts must not take it";
  // Replacing the decider causes no second registration: the record below holds the departure
  // alone.
  EXPECT_EQ(hook->install([] { return TerminateReply::Cancel; }), TerminateHookInstall::Replaced);

  const std::string client = hook->client_path();
  hook->release_native();
  EXPECT_EQ(heard(manager, 1), std::vector<std::string>{"UnregisterClient " + client});
  EXPECT_EQ(asked_, 0);
}

TEST_F(SessionEnd, EachQueryIsAnsweredOnceAsTheDeciderSays) {
  // In heard, {} stands for the client's path, known only after registration. An allowed end has
  // an empty reason, hence the blank at the end of its line.
  struct Case {
    const char* name;
    TerminateReply answer;
    std::optional<bool> later;  // the deferred answer
    std::vector<std::string> heard;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"terminate now", TerminateReply::Now, std::nullopt, {"EndSessionResponse {} true "}, true},
      {"cancel", TerminateReply::Cancel, std::nullopt, {"EndSessionResponse {} false " + kRefusal}, false},
      {"later, then allowed", TerminateReply::Later, true,
       {kHeld, "Uninhibit 1", "EndSessionResponse {} true "}, true},
      // The inhibitor stays while the end is held, until the desktop gives up on it.
      {"later, then refused", TerminateReply::Later, false, {kHeld, "EndSessionResponse {} false " + kRefusal},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManagerStandIn manager(bus_.address());
    asked_ = terminated_ = 0;
    auto hook = registered(manager, c.answer);
    const std::string client = hook->client_path();
    std::vector<std::string> expected;
    // The lines are format strings, so a literal brace in an expected text would have to be
    // doubled.
    for (const std::string& line : c.heard) expected.push_back(fmt::format(fmt::runtime(line), client));

    manager.ask_clients("QueryEndSession");
    ASSERT_TRUE(pump_until([&] { return asked_ == 1; }));
    if (c.later) {
      EXPECT_EQ(heard(manager, 1), std::vector<std::string>{kHeld});
      EXPECT_EQ(terminated_, 0) << "nothing ends while the guard decides";
      ASSERT_TRUE(hook->reply(*c.later));
    }
    EXPECT_EQ(heard(manager, expected.size()), expected);
    EXPECT_EQ(terminated_, c.ends ? 1 : 0);

    // A second reply has nothing to answer; the departure shows that nothing
    // else was sent before it.
    ASSERT_TRUE(hook->reply(true));
    hook->release_native();
    expected.push_back("UnregisterClient " + client);
    // True only for a deferred refusal, as an empty optional does not equal false. The inhibitor
    // is then still held, and the release lifts it just before the client leaves.
    if (c.later == false) expected.insert(expected.end() - 1, "Uninhibit 1");
    EXPECT_EQ(heard(manager, expected.size()), expected);
    EXPECT_EQ(terminated_, c.ends ? 1 : 0);
    EXPECT_EQ(asked_, 1);
  }
}

TEST_F(SessionEnd, TheSessionsEndOvertakesADecisionStillBeingMade) {
  struct Case {
    const char* name;
    std::vector<std::string> signals;  // after the query
    std::vector<std::string> heard;    // after the inhibitor
    bool ends;
  };
  const std::vector<Case> cases = {
      {"the session ends", {"EndSession"}, {"Uninhibit 1", "EndSessionResponse {} true "}, true},
      {"the session manager stops the client", {"Stop"}, {"Uninhibit 1"}, true},
      {"the end is called off", {"CancelEndSession"}, {"Uninhibit 1"}, false},
      // A repeated question waits for the same decision.
      {"the question comes again", {"QueryEndSession"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManagerStandIn manager(bus_.address());
    asked_ = terminated_ = 0;
    auto hook = registered(manager, TerminateReply::Later);
    const std::string client = hook->client_path();
    manager.ask_clients("QueryEndSession");
    EXPECT_EQ(heard(manager, 1), std::vector<std::string>{kHeld});
    for (const std::string& signal : c.signals) manager.ask_clients(signal);
    std::vector<std::string> expected = {kHeld};
    for (const std::string& line : c.heard) expected.push_back(fmt::format(fmt::runtime(line), client));
    EXPECT_EQ(heard(manager, expected.size()), expected);
    if (c.ends) {
      // The recorded calls do not show when the callback runs, so it is waited for separately.
      EXPECT_TRUE(pump_until([&] { return terminated_ == 1; }));
    }

    // The decision that comes afterwards answers what is still open, once.
    ASSERT_TRUE(hook->reply(false));
    hook->release_native();
    // Only the repeated question is still open here: the late refusal answers it once and the
    // release lifts the inhibitor. In the other cases a signal has settled it, and the departure
    // alone follows.
    if (c.heard.empty()) {
      expected.push_back("EndSessionResponse " + client + " false " + kRefusal);
      expected.push_back("Uninhibit 1");
    }
    expected.push_back("UnregisterClient " + client);
    EXPECT_EQ(heard(manager, expected.size()), expected);
    EXPECT_EQ(terminated_, c.ends ? 1 : 0);
    EXPECT_EQ(asked_, 1);
  }
}

TEST_F(SessionEnd, WhereNoSessionManagerRunsNothingChanges) {
  testing_support::TempDir runtime;
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The order matters: the second case takes away the bus address that the first one needs.
  const std::vector<Case> cases = {
      {"a session bus without a session manager", [] {}},
      {"no session bus at all",
       [&] {
         // Without the address, GLib looks for a socket in XDG_RUNTIME_DIR; the empty directory
         // keeps it from finding the user's own bus.
         core::env_unset("DBUS_SESSION_BUS_ADDRESS");
         core::env_set("XDG_RUNTIME_DIR", runtime.path().string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto hook = make_hook();
    EXPECT_TRUE(hook->install([this] {
      ++asked_;
      return TerminateReply::Cancel;
    }));
    EXPECT_TRUE(pump_until([&] { return hook->registration() != SessionRegistration::pending; }));
    EXPECT_EQ(hook->registration(), SessionRegistration::absent);
    EXPECT_TRUE(hook->reply(true));
    hook->release_native();
    // Destroyed before the captured output is read, so that a message from the destructor would
    // count too.
    hook.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(asked_, 0);
    EXPECT_EQ(terminated_, 0);
  }
}

}  // namespace
