// The simulated backend as system code sees it: run events, windows, the
// main thread, page events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sim/sim_application.h"
#include "window_contract_cases.h"

using namespace platform;
using platform::sim::SimApplication;

namespace {

// Drives the simulated application through its loop, its windows and its page events, and compares
// the outcome with expected values. Tests that need a loop take one of two paths: `run` holds the
// calling thread until the loop ends and returns its code, while `start` returns at once and
// leaves the test to move the loop on with `play_*`, `drain` or `run_until`. Event handlers often
// turn events into short strings with the function below, so a whole sequence is compared as one
// vector. Threaded tests let a worker call in while the test's own thread acts as the main thread.
// State and emit tests need no loop started.
std::string kind_of(const RunEvent& event) {
  // An event type added to the variant needs a branch of its own here, as the lambda has no
  // fallback return.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReadyEvent>) return "ready";
        // The code is optional: "none" keeps a request without a code apart from one that carries
        // 0.
        if constexpr (std::is_same_v<T, ExitRequestedEvent>)
          return "exit-requested:" + (e.code ? std::to_string(*e.code) : std::string("none"));
        if constexpr (std::is_same_v<T, ExitEvent>) return "exit:" + std::to_string(e.code);
        if constexpr (std::is_same_v<T, WindowCloseRequestedEvent>) return "close-requested:" + e.label;
        if constexpr (std::is_same_v<T, WindowDestroyedEvent>) return "destroyed:" + e.label;
        if constexpr (std::is_same_v<T, MenuItemEvent>) return "menu:" + e.id;
      },
      event);
}

// Only the label and the visibility differ between tests; fields not set here keep the defaults of
// `WindowDescription`.
WindowDescription window_named(std::string label, bool visible = true) {
  WindowDescription d;
  d.label = std::move(label);
  d.url = "http://localhost:8180/?boot=1";
  d.visible = visible;
  return d;
}

}  // namespace

// Every case asks to end the loop from inside the ready event. With "held once", the first request
// arrives as exit-requested:3 and is prevented, `held` goes from 0 to 1 and a second request is
// made; that one finds 1 < 1 false, is let through, and exit:3 follows.
TEST(SimRunLoop, ExitRequestsGoAheadUnlessPreventedAndRestartCarriesItsCode) {
  struct Case {
    const char* name;
    int prevent_first;  // how many exit requests the handler holds
    // Chooses `request_restart` over `request_exit(3)`; the restart supplies its own code.
    bool restart;
    std::vector<std::string> expected;
    int code;
  };
  // The restart row spells the number out in its strings but names the constant for the return
  // value, so a changed constant shows up here.
  const Case cases[] = {
      {"plain", 0, false, {"ready", "exit-requested:3", "exit:3"}, 3},
      {"held once", 1, false, {"ready", "exit-requested:3", "exit-requested:3", "exit:3"}, 3},
      {"restart", 0, true, {"ready", "exit-requested:2147483647", "exit:2147483647"}, kRestartExitCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = SimApplication::create();
    std::vector<std::string> seen;
    int held = 0;
    std::shared_ptr<Application> handle = app;
    // Blocks this thread until the exit event has been handled, which is why the handler itself
    // has to ask for the end.
    const int code = app->run([&](RunEvent& event) {
      seen.push_back(kind_of(event));
      if (std::holds_alternative<ReadyEvent>(event)) {
        // A failed ASSERT returns from the handler only, not from the test, so the checks after
        // `run` are still reached.
        ASSERT_TRUE(c.restart ? handle->request_restart() : handle->request_exit(3));
      }
      if (auto* exit = std::get_if<ExitRequestedEvent>(&event); exit && held < c.prevent_first) {
        ++held;
        exit->prevent();
        // Asked again from within the handler of the prevented request: without this the loop
        // would have no reason to end and `run` would not return.
        ASSERT_TRUE(handle->request_exit(3));
      }
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(app->restarted(), c.restart);
    // The application object outlives its loop, and a later request is answered with an error
    // instead of being queued.
    EXPECT_EQ(app->request_exit(0).error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
  }
}

// The handler usually holds what holds the application (the shell's runtime):
// kept after the loop, it would keep both alive for good.
TEST(SimRunLoop, TheHandlerIsLetGoOnceTheLoopHasEnded) {
  auto app = SimApplication::create();
  auto held = std::make_shared<int>(0);
  // Taken before the move below, which leaves `held` empty.
  std::weak_ptr<int> watched = held;
  std::shared_ptr<Application> handle = app;
  // The handler becomes the only owner of the integer. It also holds the application that runs it,
  // so a handler kept by the application would form a cycle of shared pointers.
  const int code = app->run([held = std::move(held), handle](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      ASSERT_TRUE(handle->request_exit(0));
    }
  });
  EXPECT_EQ(code, 0);
  // `app` is still alive here, so the integer can be gone only because the application gave up the
  // handler.
  EXPECT_TRUE(watched.expired());
}

// Closing "main" is refused, closing "agent-halo" goes through, and "main" is then destroyed
// directly. That leaves no window, which raises an exit request without a code; the handler
// prevents it, and the loop still delivers a menu event.
TEST(SimRunLoop, CloseRequestsCanBePreventedAndTheLastWindowAsksToExitWithoutCode) {
  auto app = SimApplication::create();
  std::vector<std::string> seen;
  app->start([&](RunEvent& event) {
    seen.push_back(kind_of(event));
    // Only "main" is held, so the two close requests below take different ways through one
    // handler.
    if (auto* close = std::get_if<WindowCloseRequestedEvent>(&event); close && close->label == "main") close->prevent();
    if (auto* exit = std::get_if<ExitRequestedEvent>(&event)) exit->prevent();
  });
  ASSERT_TRUE(app->create_window(window_named("main")));
  ASSERT_TRUE(app->create_window(window_named("agent-halo")));

  // The result tells whether the window went: false when the handler prevented it, true for
  // "agent-halo" below.
  EXPECT_FALSE(app->play_close_request("main"));
  EXPECT_TRUE(app->window("main"));
  EXPECT_TRUE(app->play_close_request("agent-halo"));
  EXPECT_FALSE(app->window("agent-halo"));
  // `destroy` skips the question: the expected list has "destroyed:main" with no second
  // "close-requested:main" before it.
  ASSERT_TRUE(app->window("main")->destroy());
  app->play_menu_item("open_settings");

  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "close-requested:main", "close-requested:agent-halo",
                                            "destroyed:agent-halo", "destroyed:main", "exit-requested:none",
                                            "menu:open_settings"}));
  EXPECT_FALSE(app->loop_ended());
}

// The worker is started only at the ready event, so its call meets a running loop. It blocks until
// the main thread has run the task, brings back 42, and then ends the loop from its own thread.
TEST(SimMainThread, BlockingCallsRunOnTheMainThreadAndFailOnceTheLoopHasEnded) {
  auto app = SimApplication::create();
  std::shared_ptr<Application> handle = app;
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  // Starts at 0, so 42 can only have come back through the call.
  core::Result<int> value = 0;
  std::thread worker;
  app->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    worker = std::thread([&] {
      value = handle->run_on_main([&] {
        ran_on = std::this_thread::get_id();
        return 42;
      });
      ASSERT_TRUE(handle->request_exit(0));
    });
  });
  // The join comes before the reads below, as the worker writes `value` and may still be finishing
  // when `run` returns.
  worker.join();
  EXPECT_EQ(ran_on, main_id);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  std::thread late([&] {
    auto result = handle->run_on_main([] {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
  });
  late.join();
  // The refusal does not depend on the thread: this post comes from the main thread, the call
  // above from another one.
  EXPECT_FALSE(app->post_to_main([] {}));
}

// Work nobody waits for: on the main thread it runs before the call returns;
// from another thread it queues there and the caller goes on at once; once
// the loop has ended it is refused and dropped unrun.
TEST(SimMainThread, HereOrPostRunsAtOnceOnTheMainThreadAndQueuesFromAnother) {
  auto app = SimApplication::create();
  std::shared_ptr<Application> handle = app;
  app->start([](RunEvent&) {});
  bool ran_here = false;
  // The flag is read straight after the call with no turn of the loop between, which proves the
  // task ran inside it.
  ASSERT_TRUE(handle->here_or_post([&] { ran_here = true; }));
  EXPECT_TRUE(ran_here);

  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_TRUE(handle->here_or_post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    }));
  });
  // The worker returned while the main loop did not run.
  worker.join();
  // This thread was blocked in the join and has not moved the loop since the post, so the task can
  // only be queued.
  EXPECT_FALSE(ran.load());
  // Moves the loop on this thread until the condition holds. The ten seconds are a limit for a
  // failing run, not a delay.
  ASSERT_TRUE(app->run_until([&] { return ran.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(ran_on, main_id);

  ASSERT_TRUE(handle->request_exit(0));
  // Works off what is queued, the exit request included, so that the loop has ended before the
  // late call.
  app->drain();
  ASSERT_TRUE(app->loop_ended());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // `mutable` lets the inner lambda move `held` on, which makes the refused task its only owner.
  std::thread late([&handle, held = std::move(held)]() mutable {
    auto result = handle->here_or_post([held = std::move(held)] { ADD_FAILURE() << "ran after the loop ended"; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
  });
  late.join();
  EXPECT_TRUE(watch.expired()) << "the refused task was kept";
}

TEST(SimMainThread, WindowCallsFromOtherThreadsThatNeedTheLoopWaitForIt) {
  auto app = SimApplication::create();
  app->start([](RunEvent&) {});
  // "main" stays open so that closing "overlay" is not the closing of the last window, which would
  // ask to exit.
  ASSERT_TRUE(app->create_window(window_named("main")));
  ASSERT_TRUE(app->create_window(window_named("overlay")));
  auto overlay = app->window("overlay");
  std::atomic<bool> closed = false;
  // `close` cannot finish until this thread moves the loop, so it has to be called before
  // `run_until` and joined after it. The flag turns true only if the close succeeded.
  std::thread worker([&] { closed = overlay->close().has_value(); });
  ASSERT_TRUE(app->run_until([&] { return closed.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_FALSE(app->window("overlay"));
  EXPECT_FALSE(app->loop_ended());
}

// The contract both backends keep (the real one under a display in
// tests/platform/gui): by the window's state and the calling thread, every
// window call answers the same.
TEST(SimWindows, EveryCallAnswersByWindowStateAndCallingThreadAsTheContractSays) {
  auto app = SimApplication::create();
  // `play` makes its windows, runs the loop and ends it, so it is given an application that was
  // not started.
  contract::expect_table(contract::play(app, window_named("main"), window_named("probe")));
}

// A caller that the main thread does not take up in time is answered, and
// its task never runs; one it has begun is waited for to its end.
TEST(SimMainThread, ACallTheMainThreadDoesNotTakeUpInTimeIsAnsweredAndNeverRuns) {
  auto app = SimApplication::create();
  // Short enough to pass while this thread is kept from its tasks, and a quarter of the 200 ms the
  // second task takes.
  app->set_main_wait_bound(std::chrono::milliseconds(50));
  app->start([](RunEvent&) {});
  std::atomic<bool> ran = false, late_answered = false, done = false;
  // Each starts with the opposite of the result wanted, so a call that never answered cannot pass
  // the checks.
  core::Status late = core::ok(), slow = core::fail("not answered");
  std::thread worker([&] {
    late = app->run_on_main([&] { ran = true; });
    late_answered = true;
    slow = app->run_on_main([] {
      // Longer than the bound, once begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    done = true;
  });
  // The main thread is busy (it runs no task) until the first caller was answered.
  while (!late_answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first task is already given up when the loop moves for the first time; it has to be
  // skipped and the second one run.
  ASSERT_TRUE(app->run_until([&] { return done.load(); }, std::chrono::seconds(30)));
  worker.join();
  ASSERT_FALSE(late);
  // Only the beginning is compared, since the text goes on with the length of the bound.
  EXPECT_TRUE(late.error().text().starts_with(kMainThreadBusyError)) << late.error();
  EXPECT_TRUE(late.error().is(core::ErrorKind::busy));
  EXPECT_FALSE(ran) << "a call given up never runs";
  EXPECT_TRUE(slow) << "a call begun is waited for past the bound";
}

TEST(SimWindows, StateFollowsOperationsAndFailuresAreScripted) {
  auto app = SimApplication::create();
  ASSERT_TRUE(app->create_window(window_named("main", false)));
  ASSERT_TRUE(app->create_window(window_named("computer-use-pip")));
  auto main = app->window("main");

  EXPECT_FALSE(*main->is_visible());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->minimise());
  EXPECT_TRUE(*main->is_minimised());
  ASSERT_TRUE(main->unminimise());
  ASSERT_TRUE(main->focus());
  EXPECT_TRUE(*main->is_focused());
  EXPECT_FALSE(*app->window("computer-use-pip")->is_focused());
  ASSERT_TRUE(main->set_position({10, 20}));
  ASSERT_TRUE(main->set_size({1200, 800}));
  EXPECT_EQ(*main->frame(), (Rect{{10, 20}, {1200, 800}}));
  ASSERT_TRUE(main->navigate("http://localhost:8181/"));
  EXPECT_EQ(*main->url(), "http://localhost:8181/");

  // Scripted by operation, window label and message: focusing the other window still succeeds on
  // the next lines.
  app->fail_operation("focus", "main", "focus refused");
  EXPECT_EQ(main->focus().error().text(), "focus refused");
  EXPECT_TRUE(app->window("computer-use-pip")->focus());

  std::vector<std::string> ops;
  for (const auto& call : app->calls()) {
    if (call.target == "main") ops.push_back(call.op);
  }
  // Queries are recorded as well as changes, and so is the refused focus. The closing "blur" was
  // not called here: it comes from the focus passing to the other window.
  EXPECT_EQ(ops, (std::vector<std::string>{"is_visible", "show", "minimise", "is_minimised", "unminimise", "focus",
                                           "is_focused", "set_position", "set_size", "frame", "navigate", "url",
                                           "focus", "blur"}));

  ASSERT_TRUE(main->destroy());
  // The handle outlives its window and answers with an error that names the label.
  EXPECT_EQ(main->show().error().text(), "window not found: main");
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"computer-use-pip"});
}

TEST(SimWindows, CreationRefusesBadAndDuplicateLabels) {
  auto app = SimApplication::create();
  ASSERT_TRUE(app->create_window(window_named("main")));
  // An empty label, one already in use, and two with characters that are refused; the count below
  // shows that none left a window behind.
  for (const char* label : {"", "main", "has space", "quote\""}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(app->create_window(window_named(label)));
  }
  EXPECT_EQ(app->window_labels().size(), 1u);
}

// "agent-halo" gets the event for all and the one addressed to it, two in order, while "main" gets
// the first alone. Of the listeners, the plain one hears both page events, the `once` one the
// first, and the removed one neither.
TEST(SimEvents, EmitsReachThePagesTheyNameAndListenersSeePageEvents) {
  auto app = SimApplication::create();
  ASSERT_TRUE(app->create_window(window_named("main")));
  ASSERT_TRUE(app->create_window(window_named("agent-halo")));
  ASSERT_TRUE(app->emit("memo:new_chat", nullptr));
  ASSERT_TRUE(app->emit_to("agent-halo", "surface-pip-control", {{"action", "stop"}}));
  EXPECT_FALSE(app->emit_to("missing", "x", 1));

  const auto halo = app->window_state("agent-halo");
  ASSERT_EQ(halo->emitted.size(), 2u);
  EXPECT_EQ(halo->emitted[1].name, "surface-pip-control");
  EXPECT_EQ(halo->emitted[1].payload["action"], "stop");
  EXPECT_EQ(app->window_state("main")->emitted.size(), 1u);

  int every = 0, first = 0, removed = 0;
  app->listen("renderer-ready", [&](const PageEvent& e) {
    EXPECT_EQ(e.window_label, "main");
    ++every;
  });
  app->once("renderer-ready", [&](const PageEvent&) { ++first; });
  const auto id = app->listen("renderer-ready", [&](const PageEvent&) { ++removed; });
  app->unlisten(id);
  app->listen("other", [&](const PageEvent&) { ADD_FAILURE(); });
  // Listeners have run by the time this returns, so the counts are read with no loop started.
  app->play_page_event("main", "renderer-ready", nullptr);
  app->play_page_event("main", "renderer-ready", nullptr);
  EXPECT_EQ(every, 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
}

TEST(SimEvents, PagesReceiveEventMembersInTheOrderTheyWereWritten) {
  auto app = SimApplication::create();
  ASSERT_TRUE(app->create_window(window_named("main")));
  ASSERT_TRUE(app->create_window(window_named("agent-halo")));
  core::JsonValue payload;
  // The keys are written against the alphabet at both levels, "zeta" before "alpha" and "y" before
  // "b", so an object that sorted its members would give a different text.
  payload["zeta"] = 1;
  payload["alpha"] = {{"y", true}, {"b", false}};
  ASSERT_TRUE(app->emit("to-all", payload));
  ASSERT_TRUE(app->window("agent-halo")->emit("to-one", payload));
  const std::string expected = R"({"zeta":1,"alpha":{"y":true,"b":false}})";
  const auto main = app->window_state("main");
  ASSERT_EQ(main->emitted.size(), 1u);
  EXPECT_EQ(main->emitted[0].payload.dump(), expected);
  const auto halo = app->window_state("agent-halo");
  ASSERT_EQ(halo->emitted.size(), 2u);
  EXPECT_EQ(halo->emitted[1].name, "to-one");
  EXPECT_EQ(halo->emitted[1].payload.dump(), expected);
}
