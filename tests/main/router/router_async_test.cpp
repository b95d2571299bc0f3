/*
 * Tests when, where and how often a routed command is answered. A test declares a few commands
 * with small handlers, puts them in a RouterContext with a run time, sends a page call and reads
 * the result from an AnswerBox, which also records the answering thread and the number of answers.
 * Promises and latches fix the order of events, so no test relies on sleeping. The later tests
 * cover failures, replies that are dropped, and blocking work run beside the tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <tuple>

#include "core/serial_worker.h"
#include "core/workers.h"
#include "main/async_runtime.h"
#include "main/router.h"
#include "router_test_support.h"

namespace wendle {
namespace {

using test::json;

// A run time whose only task thread is held until release(), so that what a
// task does can only happen after the router has returned.
class HeldRuntime {
 public:
  // The first number is the count of task threads. With one, the task spawned here takes it up,
  // and later tasks queue behind it until the gate opens.
  HeldRuntime() : runtime_(1, 2) {
    runtime_.spawn([this] { gate_.get_future().wait(); });
  }
  // Opens the gate even when a failed ASSERT left the test early; otherwise the task would still
  // be waiting while the run time is torn down.
  ~HeldRuntime() { release(); }
  void release() {
    // exchange() lets one caller through. A second set_value on the same promise would throw, and
    // the destructor calls release() again after a test has done so.
    if (!released_.exchange(true)) gate_.set_value();
  }
  core::AsyncRuntime& runtime() { return runtime_; }

 private:
  std::promise<void> gate_;
  std::atomic<bool> released_{false};
  // Declared last and so destroyed first, while the gate its task waits on still exists.
  core::AsyncRuntime runtime_;
};

// Arguments with one required key; a call without "id" fails to decode before the handler runs.
struct IdArgs {
  std::string id;
  static auto json_record() { return core::record<IdArgs>("IdArgs", core::field("id", &IdArgs::id)); }
};
struct TitleArgs {
  std::string title;
  std::string body;
  static auto json_record() {
    return core::record<TitleArgs>("TitleArgs", core::field("title", &TitleArgs::title), core::field("body", &TitleArgs::body));
  }
};

// Reports a refused list as a test failure but still returns the registry, so the test goes on
// with what was added.
std::shared_ptr<CommandRegistry> registry_of(CommandList list) {
  auto registry = std::make_shared<CommandRegistry>();
  EXPECT_TRUE(registry->add(std::move(list)));
  return registry;
}

// The call has no "id", so the answer is a decoding error. Even that must come from the task and
// not from inside route().
TEST(RouterAsync, DecodingFailureIsAnsweredByTheTaskAfterTheRouterReturned) {
  HeldRuntime held;
  auto commands = registry_of({command<IdArgs>("retract_system_notification", kRunAsync, [](CommandCall&, const IdArgs& a) {
    return core::Result<core::JsonValue>(a.id);
  })});
  RouterContext context{std::make_shared<StateRegistry>(), commands, &held.runtime()};
  auto box = std::make_shared<test::AnswerBox>();
  test::PageCall call = test::make_call("retract_system_notification", json("{}"), box);

  // True says that the router took the call up, not that it succeeded; the failure is still to
  // come.
  EXPECT_TRUE(test::route(call, context));
  EXPECT_FALSE(box->answered()) << "the call stays pending when the router returns";

  held.release();
  auto answer = box->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(test::describe(answer->value),
            "invalid args `id` for command `retract_system_notification`: command "
            "retract_system_notification missing required key id");
  // The answer came from the run time's thread, not from the one that called route().
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(box->answers(), 1);
}

TEST(RouterAsync, SynchronousCommandsAnswerInsideTheCall) {
  HeldRuntime held;  // never released before the answer: sync work must not need it
  auto handlers = registry_of({command("pip_hide", kRunInline, [](CommandCall&) { return core::Result<core::JsonValue>(nullptr); })});
  RouterContext context{std::make_shared<StateRegistry>(), handlers, &held.runtime()};
  auto box = std::make_shared<test::AnswerBox>();
  test::PageCall call = test::make_call("pip_hide", json("{}"), box);
  EXPECT_TRUE(test::route(call, context));
  // Checked before wait(), which would also accept an answer that came late from another thread.
  ASSERT_TRUE(box->answered());
  auto answer = box->wait();
  EXPECT_EQ(test::describe(answer->value), "<ok: null>");
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
}

TEST(RouterAsync, PendingCallsAnswerInAnyOrder) {
  // More than one task thread is needed: the first call blocks its thread until the second has
  // been answered, so with a single one the test would hang.
  core::AsyncRuntime runtime(4, 4);
  std::promise<void> first_may_finish;
  // Shared because the handler runs for both calls and keeps a copy of the future in its capture;
  // a plain std::future cannot be copied.
  auto first_gate = first_may_finish.get_future().share();
  auto handlers = registry_of({command<TitleArgs>("post_system_notification", kRunAsync,
                                                  [first_gate](CommandCall&, const TitleArgs& a) -> core::Result<core::JsonValue> {
    if (a.title == "first") first_gate.wait();
    return core::JsonValue(a.title);
  })});
  RouterContext context{std::make_shared<StateRegistry>(), handlers, &runtime};

  auto first = std::make_shared<test::AnswerBox>();
  auto second = std::make_shared<test::AnswerBox>();
  test::invoke(
      test::make_call("post_system_notification", json(R"({"title":"first","body":"b"})"), first), context);
  test::invoke(
      test::make_call("post_system_notification", json(R"({"title":"second","body":"b"})"), second), context);

  auto second_answer = second->wait();
  ASSERT_TRUE(second_answer);
  EXPECT_EQ(test::describe(second_answer->value), R"(<ok: "second">)");
  // Holds whatever the timing, since the first handler cannot pass the gate before the next line
  // opens it.
  EXPECT_FALSE(first->answered());
  first_may_finish.set_value();
  EXPECT_EQ(test::describe(first->wait()->value), R"(<ok: "first">)");
}

// An error that a handler returns is passed on as it is, while an exception that escapes gets
// "task panicked: " in front, both inline and in a task.
TEST(RouterAsync, HandlerFailuresAndEscapedExceptionsBecomeRejections) {
  core::AsyncRuntime runtime(2, 2);
  auto handlers = registry_of({
      command("pip_show", kRunInline,
              [](CommandCall&) -> core::Result<core::JsonValue> { return core::fail("pip window build: no display"); }),
      command("pip_hide", kRunInline, [](CommandCall&) -> core::Result<core::JsonValue> { throw std::runtime_error("boom"); }),
      command("check_for_update", kRunAsync,
              [](CommandCall&) -> core::Result<core::JsonValue> { throw std::runtime_error("boom"); }),
      command("desktop_get_app_icon", kRunAsync, [&runtime](CommandCall&) -> core::Result<core::JsonValue> {
        // run_blocking hands the exception back as an error and does not throw it again. The text
        // grows at each step: "icon worker died", then "task panicked: " before it, then the
        // handler's own "notification worker failed: ".
        auto joined = runtime.run_blocking([]() -> int { throw std::runtime_error("icon worker died"); });
        if (!joined) return core::fail("notification worker failed: {}", joined.error());
        return core::JsonValue(*joined);
      }),
  });
  RouterContext context{std::make_shared<StateRegistry>(), handlers, &runtime};

  const std::pair<std::string, std::string> expected[] = {
      {"pip_show", "pip window build: no display"},
      {"pip_hide", "task panicked: boom"},
      {"check_for_update", "task panicked: boom"},
      {"desktop_get_app_icon", "notification worker failed: task panicked: icon worker died"},
  };
  for (const auto& [command, text] : expected) {
    SCOPED_TRACE(command);
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(command, json(R"({"query":"x"})"), box), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::describe(answer->value), text);
    // The error path must not answer a second time after the handler has failed.
    EXPECT_EQ(box->answers(), 1);
  }
}

// A failure reaches the page as the text it always read, and the answer
// keeps its kind for the shell's own callers, wrapped or forwarded.
TEST(RouterAsync, AFailureOfAKindIsAnsweredWithItsTextAndItsKind) {
  core::AsyncRuntime runtime(2, 2);
  auto handlers = registry_of({
      command("pip_show", kRunInline,
              [](CommandCall&) -> core::Result<core::JsonValue> {
                return core::fail(core::ErrorKind::loop_ended, "event loop is not running");
              }),
      command("pip_hide", kRunInline,
              [](CommandCall&) -> core::Result<core::JsonValue> {
                // The error object itself, not its text, is given to the outer fail(), and the
                // expected kind is still busy. The wrapped message therefore keeps the kind of its
                // cause.
                const core::Status busy = core::fail(core::ErrorKind::busy, "the main thread did not take the call up within 5000 ms");
                return core::fail("Failed to hide window pip: {}", busy.error());
              }),
      command("check_for_update", kRunAsync,
              [](CommandCall&) -> core::Result<core::JsonValue> {
                const core::Status stopped = core::fail(core::ErrorKind::stopped, "reading stopped");
                // Returns the error from the handler at once, so the success value below is not
                // reached and the kind arrives unchanged.
                WENDLE_TRY(stopped);
                return core::JsonValue(nullptr);
              }),
  });
  RouterContext context{std::make_shared<StateRegistry>(), handlers, &runtime};
  const std::tuple<std::string, std::string, core::ErrorKind> expected[] = {
      {"pip_show", "event loop is not running", core::ErrorKind::loop_ended},
      {"pip_hide", "Failed to hide window pip: the main thread did not take the call up within 5000 ms",
       core::ErrorKind::busy},
      {"check_for_update", "reading stopped", core::ErrorKind::stopped},
  };
  for (const auto& [command, text, kind] : expected) {
    SCOPED_TRACE(command);
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(command, json(R"({"query":"x"})"), box), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::describe(answer->value), text);
    // The next line calls error(), which needs a failed result.
    ASSERT_FALSE(answer->value);
    EXPECT_EQ(answer->value.error().kind(), kind);
  }
}

// A page waits for its answer, so a reply that goes out of scope unanswered must send an error
// itself.
TEST(RouterAsync, AReplyDroppedUnansweredStillAnswersOnce) {
  auto box = std::make_shared<test::AnswerBox>();
  {
    IpcReply reply([box](core::Result<core::JsonValue> v) { box->put(std::move(v)); });
    // The duty to answer moves with the reply. The emptied one is no longer pending, so when both
    // are destroyed at the end of the block just one answer is sent.
    IpcReply moved = std::move(reply);
    EXPECT_TRUE(moved.pending());
    EXPECT_FALSE(reply.pending());
  }
  EXPECT_EQ(box->answers(), 1);
  EXPECT_FALSE(box->wait()->value.has_value());

  auto resolved = std::make_shared<test::AnswerBox>();
  {
    IpcReply reply([resolved](core::Result<core::JsonValue> v) { resolved->put(std::move(v)); });
    reply.resolve(true);
    // The first answer stands: a reject after a resolve is ignored.
    reply.reject("late");
  }
  EXPECT_EQ(resolved->answers(), 1);
  EXPECT_EQ(test::describe(resolved->wait()->value), "<ok: true>");
}

// One job holds a blocking thread and the task thread that waits for it, and a second job must
// still get through.
TEST(RouterAsync, BlockingWorkDoesNotHoldTheTaskThreads) {
  core::AsyncRuntime runtime(1, 4);
  std::latch blocking_started(1);
  std::promise<void> finish;
  auto finish_gate = finish.get_future().share();
  std::promise<int> long_result;
  runtime.spawn([&] {
    // The captures by reference hold because the test reads long_result before its locals go away.
    long_result.set_value(*runtime.run_blocking([&] {
      blocking_started.count_down();
      finish_gate.wait();
      return 7;
    }));
  });
  // Makes sure the long job is running before the second one is tried; otherwise the quick job
  // might finish first and prove nothing.
  blocking_started.wait();
  // The one task thread waits for the blocking work; a second blocking job
  // still runs on its own thread of the blocking pool.
  std::promise<int> quick;
  // Run from a thread of its own because run_blocking waits for the result.
  std::thread outside([&] { quick.set_value(*runtime.run_blocking([] { return 3; })); });
  // Must return while finish is still unset. If the long job held up the pool, the test would hang
  // here.
  EXPECT_EQ(quick.get_future().get(), 3);
  finish.set_value();
  EXPECT_EQ(long_result.get_future().get(), 7);
  // A std::thread that is destroyed while joinable ends the program.
  outside.join();
}

}  // namespace
}  // namespace wendle
