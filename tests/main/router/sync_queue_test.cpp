// The shell's synchronous commands run on one serial queue, as the program
// wires them: in call order and never two at once, as they did on the main
// thread, but off it, so that the main loop goes on with other work (an
// asynchronous command, a task posted to it) while a slow one runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "main/shell_entry.h"
#include "main/shell_entry_ipc.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "tests/main/setup/sim_shell_fixture.h"
#include "tests/main/router/router_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/stepped_clock.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimApplication;
using platform::sim::SimPageCall;

using Shell = testing::SimShell;

struct CountArgs {
  int n = 0;
  static auto json_record() { return core::record<CountArgs>("CountArgs", core::field("n", &CountArgs::n)); }
};

// What the replaced commands saw.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> order;
  int running = 0;
  bool overlapped = false;
  bool on_main = false;
};

struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(SyncCommandQueue, RunsSyncCommandsInCallOrderOneAtATimeWhileTheMainLoopGoesOn) {
  Shell s;
  ASSERT_TRUE(s.shell.command_queue);
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  auto app = s.app;

  // The shell's own commands and its queue, with three synchronous commands
  // replaced by recorders; the first one waits.
  // Weak: the application holds the handler that holds these commands.
  auto recorder = [journal, gate, weak_app = std::weak_ptr<SimApplication>(app)](std::string name, bool slow) {
    return [journal, gate, weak_app, name, slow](CommandCall&) -> core::Result<core::JsonValue> {
      {
        std::lock_guard lock(journal->mutex);
        if (journal->running++ != 0) journal->overlapped = true;
        if (auto app = weak_app.lock(); app && app->on_main_thread()) journal->on_main = true;
        journal->order.push_back(name);
      }
      if (slow) {
        gate->entered.set_value();
        // Bounded only so that a router that runs it on the main thread
        // fails the test instead of hanging it.
        (void)gate->released.wait_for(10s);
      }
      std::lock_guard lock(journal->mutex);
      --journal->running;
      return core::JsonValue(name);
    };
  };
  const std::set<std::string> replaced{"appshots_trigger", "appshots_hotkey_status", "appshots_last_front_app"};
  CommandList list;
  for (const CommandDecl& decl : s.shell.router.commands->commands()) {
    if (!replaced.contains(decl.name)) list.push_back(decl);
  }
  list.push_back(command("appshots_trigger", kRunInline, recorder("slow", true)));
  list.push_back(command("appshots_hotkey_status", kRunInline, recorder("b", false)));
  list.push_back(command("appshots_last_front_app", kRunInline, recorder("c", false)));
  auto commands = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(commands->add(std::move(list)));
  s.app->set_ipc_handler(
      s.shell.invoke_key,
      make_shell_ipc_handler(s.shell.context, s.shell.app,
                             RouterContext{s.shell.states, commands, nullptr, s.shell.command_queue}));

  // The test's thread is the sim's main thread: every call is routed here.
  auto slow = s.call("appshots_trigger");
  std::vector<std::pair<std::string, std::shared_ptr<platform::sim::SimAnswer>>> behind;
  for (int i = 0; i < 10; ++i) {
    behind.emplace_back("b", s.call("appshots_hotkey_status"));
    behind.emplace_back("c", s.call("appshots_last_front_app"));
  }
  auto entered = gate->entered.get_future();
  ASSERT_TRUE(s.app->run_until(
      [&] { return slow->ready() || entered.wait_for(0s) == std::future_status::ready; }, 60s));
  ASSERT_FALSE(slow->ready()) << "the slow call was answered before the calls behind it were made";

  // While the slow command runs, the main loop takes other work: an
  // asynchronous command is answered and a posted task runs.
  auto ping = s.call("desktop_get_capabilities");
  auto posted = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(s.app->post_to_main([posted] { *posted = true; }));
  EXPECT_TRUE(s.app->run_until([&] { return ping->ready() && posted->load(); }, 60s));
  EXPECT_TRUE(ping->wait().has_value()) << ping->wait().error();
  EXPECT_FALSE(slow->ready());
  for (const auto& [name, answer] : behind) EXPECT_FALSE(answer->ready()) << name << " ran before the slow call ended";

  gate->release.set_value();
  EXPECT_EQ(slow->wait().value_or("failed"), "slow");
  for (const auto& [name, answer] : behind) EXPECT_EQ(answer->wait().value_or("failed"), name);
  std::lock_guard lock(journal->mutex);
  EXPECT_FALSE(journal->overlapped);
  EXPECT_FALSE(journal->on_main);
  ASSERT_EQ(journal->order.size(), 1 + behind.size());
  EXPECT_EQ(journal->order.front(), "slow");
  for (std::size_t i = 0; i < behind.size(); ++i) EXPECT_EQ(journal->order[i + 1], behind[i].first) << i;
}

// A command that runs on the main thread keeps its place among the
// synchronous ones: the page gets the events the commands send and their
// answers in the order of its calls, whichever kind each call is. The first
// row is the order with every call on the queue, the second with every other
// call on the main thread. The page's view is taken as the real backend
// gives it: an event is delivered on the main thread while its sender waits,
// an answer is carried to the main thread and reaches the page there.
TEST(SyncCommandQueue, MainThreadCommandsKeepThePageOrderOfAnswersAndEvents) {
  for (const bool on_main : {false, true}) {
    SCOPED_TRACE(on_main ? "every other call on the main thread" : "every call on the queue");
    Shell s;
    ASSERT_TRUE(s.shell.command_queue);
    // Written on the main thread only.
    auto page = std::make_shared<std::vector<std::string>>();
    auto ran_on_main = std::make_shared<std::vector<std::string>>();
    std::weak_ptr<SimApplication> weak_app = s.app;
    // Sends its event, then answers its call's name.
    auto step = [page, ran_on_main, weak_app](const std::string& call) -> core::Result<core::JsonValue> {
      auto app = weak_app.lock();
      if (!app) return core::fail("no application");
      if (app->on_main_thread()) ran_on_main->push_back(call);
      WENDLE_TRY(app->run_on_main([&] { page->push_back("event " + call); }));
      return core::JsonValue(call);
    };
    auto declare = [step](std::string name, std::string prefix, bool main) -> CommandDecl {
      if (!main) {
        return command<CountArgs>(std::move(name), kRunInline, [step, prefix](CommandCall&, const CountArgs& a) {
          return step(fmt::format("{}{}", prefix, a.n));
        });
      }
      return main_thread_command<CountArgs>(
          std::move(name), [step, prefix](CommandCall&, const CountArgs& a) -> core::Result<MainThreadStep> {
            return [step, call = fmt::format("{}{}", prefix, a.n)] { return step(call); };
          });
    };
    CommandList list;
    for (const CommandDecl& decl : s.shell.router.commands->commands()) {
      if (decl.name != "appshots_hotkey_status" && decl.name != "appshots_last_front_app") list.push_back(decl);
    }
    list.push_back(declare("appshots_hotkey_status", "queue-", false));
    list.push_back(declare("appshots_last_front_app", "second-", on_main));
    auto commands = std::make_shared<CommandRegistry>();
    ASSERT_TRUE(commands->add(std::move(list)));
    auto routed = make_shell_ipc_handler(s.shell.context, s.shell.app,
                                         RouterContext{s.shell.states, commands, nullptr, s.shell.command_queue});
    s.app->set_ipc_handler(s.shell.invoke_key, [routed, page, weak_app](IpcRequest request, IpcReply reply) {
      auto to_page = std::make_shared<IpcReply>(std::move(reply));
      routed(std::move(request), IpcReply([page, weak_app, to_page](platform::IpcAnswer answer) {
               auto app = weak_app.lock();
               if (!app) return;
               (void)app->here_or_post([page, to_page, answer = std::move(answer)] {
                 page->push_back("answer " + (answer ? answer->get<std::string>() : "failed: " + answer.error().text()));
                 to_page->answer(answer);
               });
             }));
    });

    std::vector<std::shared_ptr<platform::sim::SimAnswer>> answers;
    std::vector<std::string> expected;
    std::vector<std::string> expected_on_main;
    for (int i = 0; i < 24; ++i) {
      const bool queue = i % 2 == 0;
      SimPageCall c;
      c.url = "http://localhost:8180/";
      c.command = queue ? "appshots_hotkey_status" : "appshots_last_front_app";
      c.payload = core::JsonValue::object({{"n", i}});
      answers.push_back(s.app->play_call(std::move(c)));
      const std::string call = fmt::format("{}{}", queue ? "queue-" : "second-", i);
      expected.push_back("event " + call);
      expected.push_back("answer " + call);
      if (!queue && on_main) expected_on_main.push_back(call);
    }
    ASSERT_TRUE(s.app->run_until(
        [&] { return std::ranges::all_of(answers, [](const auto& a) { return a->ready(); }); }, 60s));
    EXPECT_EQ(*page, expected);
    EXPECT_EQ(*ran_on_main, expected_on_main);
  }
}

TEST(SyncCommandQueue, TheShellsOwnCommandsAreAnsweredFromTheQueue) {
  Shell s;
  // A real synchronous command answers through the queue, and the one
  // behind it comes back after it.
  auto first = s.call("get_app_version");
  auto second = s.call("appshots_hotkey_status");
  auto a = first->wait();
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, s.shell.context->config.version);
  EXPECT_TRUE(second->wait().has_value());
  // Stopped, the queue answers a later call instead of leaving it waiting.
  EXPECT_TRUE(s.shell.command_queue->stop_and_join(60s));
  auto late = s.call("get_app_version")->wait();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "command ended without an answer");
}

// A command that blocks cannot hold the queue for ever: past the limit it is
// reported once, the calls behind it (and those made while it runs) are
// answered with an error naming it, and once it ends the queue serves again.
TEST(SyncCommandQueue, ACommandPastTheLimitHasTheCallsBehindItAnswered) {
  Shell s;
  auto clock = std::make_shared<testing_support::SteppedClock>();
  core::Workers owner;
  auto gate = std::make_shared<Gate>();
  CommandList list(s.shell.router.commands->commands().begin(), s.shell.router.commands->commands().end());
  // Registered by this test alone: it holds the queue until let go.
  list.push_back(command("test_block", kRunInline, [gate](CommandCall&) -> core::Result<core::JsonValue> {
    gate->entered.set_value();
    (void)gate->released.wait_for(60s);
    return core::JsonValue("released");
  }));
  auto commands = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(commands->add(std::move(list)));
  const RouterContext router{s.shell.states, commands, nullptr, make_sync_command_queue(clock, owner)};
  auto call = [&](std::string command) {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(std::move(command), core::JsonValue::object(), box), router);
    return box;
  };
  const auto answer_of = [](const std::shared_ptr<test::AnswerBox>& box) {
    auto answer = box->wait(60s);
    return answer ? test::describe(answer->value) : std::string("<no answer>");
  };

  ::testing::internal::CaptureStderr();
  auto blocked = call("test_block");
  gate->entered.get_future().wait();
  const std::vector<std::shared_ptr<test::AnswerBox>> behind{call("get_app_version"), call("appshots_hotkey_status")};
  clock->advance(29s);
  ASSERT_TRUE(clock->wait_until_seen());
  for (const auto& box : behind) EXPECT_FALSE(box->answered()) << "answered before the limit";

  clock->advance(1s);
  const std::string refused = "command test_block has been running for over 30 s; call not run";
  for (const auto& box : behind) EXPECT_EQ(answer_of(box), refused);
  EXPECT_EQ(answer_of(call("get_app_version")), refused) << "a call made while it still runs";
  EXPECT_FALSE(blocked->answered());

  gate->release.set_value();
  EXPECT_EQ(answer_of(blocked), "<ok: \"released\">");
  // The command has answered; the queue takes calls again once it has ended.
  const std::string version = "<ok: \"" + s.shell.context->config.version + "\">";
  EXPECT_TRUE(testing_support::eventually([&] { return answer_of(call("get_app_version")) == version; }))
      << "the queue does not serve again";
  EXPECT_TRUE(router.sync_queue->stop_and_join(60s));
  std::istringstream err(::testing::internal::GetCapturedStderr());
  std::vector<std::string> reports;
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("shell-commands: ")) reports.push_back(line);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"shell-commands: command test_block has been running for over 30 s; "
                                              "the calls behind it are refused until it ends"});
}

}  // namespace
}  // namespace wendle
