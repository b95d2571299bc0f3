// The IPC entry: the invoke-key gate in front of the handler, what the
// handler is told about the caller, and the one-shot reply.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/sim/sim_application.h"

using namespace platform;
using platform::sim::SimApplication;
using platform::sim::SimPageCall;

namespace {

// Two wrong keys below are derived from this one, by changing its last character and by keeping
// its first five, so they have to change with it.
constexpr const char* kKey = "rA3!k.Zq0^mB}x[7wT-e";

// An app with one window and a handler that notes each request before it answers. The handler
// holds `this`, so a Fixture must stay where it was built for as long as calls are played.
struct Fixture {
  std::shared_ptr<SimApplication> app = SimApplication::create();
  std::vector<IpcRequest> seen;

  Fixture() {
    WindowDescription main;
    main.label = "main";
    main.url = "http://localhost:8183/?boot=17";
    EXPECT_TRUE(app->create_window(main));
    app->set_ipc_handler(kKey, [this](IpcRequest request, IpcReply reply) {
      seen.push_back(request);
      if (request.command == "fails") {
        reply.reject("Command fails not found");
      } else {
        // std::get throws on a payload of another kind, so calls played through this fixture need
        // a JSON one, except for "fails".
        reply.resolve({{"echo", std::get<core::JsonValue>(request.payload)}});
      }
    });
  }
};

}  // namespace

TEST(IpcGate, OnlyCallsWithTheRightKeyFromTheTopFrameReachTheHandler) {
  struct Case {
    const char* name;
    SimPageCall call;
    IpcAnswer expected;
    bool reaches_handler;
  };
  // Sets neither key nor window. The first case changes nothing and still expects to get through,
  // so a SimPageCall must by default carry the handler's key and come from "main".
  auto call = [](auto mutate) {
    SimPageCall c;
    c.command = "renderer_ready";
    c.payload = core::JsonValue{{"a", 1}};
    mutate(c);
    return c;
  };
  const Case cases[] = {
      {"right key", call([](SimPageCall&) {}), core::JsonValue{{"echo", {{"a", 1}}}}, true},
      {"handler error", call([](SimPageCall& c) { c.command = "fails"; }), core::fail("Command fails not found"), true},
      {"no key", call([](SimPageCall& c) { c.omit_invoke_key = true; }),
       core::fail(std::string(kMissingInvokeKeyError)), false},
      {"wrong key, same length", call([](SimPageCall& c) { c.invoke_key = "rA3!k.Zq0^mB}x[7wT-f"; }),
       core::fail(std::string(kInvalidInvokeKeyError)), false},
      {"wrong key, prefix", call([](SimPageCall& c) { c.invoke_key = "rA3!k"; }),
       core::fail(std::string(kInvalidInvokeKeyError)), false},
      {"empty key", call([](SimPageCall& c) { c.invoke_key = ""; }), core::fail(std::string(kInvalidInvokeKeyError)),
       false},
      {"sub-frame", call([](SimPageCall& c) { c.from_sub_frame = true; }), core::fail(std::string(kSubFrameCallError)),
       false},
      {"unknown window", call([](SimPageCall& c) { c.window_label = "agent-halo"; }),
       core::fail("window not found: agent-halo"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that `seen` counts this call alone.
    Fixture f;
    const auto answer = f.app->play_call(c.call);
    // Checked without waiting: a refusal, or a handler that replies at once, has to be answered by
    // the time play_call returns.
    ASSERT_TRUE(answer->ready());
    EXPECT_EQ(*answer->peek(), c.expected);
    EXPECT_EQ(f.seen.size(), c.reaches_handler ? 1u : 0u);
  }
}

TEST(IpcGate, KeyHeaderIsMatchedInAnyCaseAndNeverShownToTheHandler) {
  Fixture f;
  SimPageCall call;
  call.command = "get_app_version";
  // Keeps the simulator from adding a key of its own, so the lower-case header is the only one
  // that can open the gate.
  call.omit_invoke_key = true;
  call.headers = {{"wendle-invoke-key", kKey}, {"Content-Type", "application/json"}};
  EXPECT_TRUE(f.app->play_call(call)->peek()->has_value());
  ASSERT_EQ(f.seen.size(), 1u);
  const auto& request = f.seen[0];
  // Compares the whole map, so a key left in under any spelling fails here.
  EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.window_label, "main");
  EXPECT_EQ(request.url, "http://localhost:8183/?boot=17");
  EXPECT_EQ(request.origin, "http://localhost:8183");
}

TEST(IpcGate, WithoutAHandlerEveryCallIsStillAnswered) {
  auto app = SimApplication::create();
  WindowDescription main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  SimPageCall call;
  call.command = "renderer_ready";
  // With no handler set there is no key to compare with; the answer must name the absent handler,
  // not a bad key.
  call.invoke_key = "anything";
  EXPECT_EQ(*app->play_call(call)->peek(), core::fail(std::string(kNoIpcHandlerError)));
}

TEST(IpcReplyTest, AnswersOnceWhereverItMovesAndWhenDroppedUnanswered) {
  std::vector<IpcAnswer> answers;
  std::mutex mutex;
  auto sink = [&](IpcAnswer a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
  };
  // Empties the list as it reads it, so each check sees only the answers sent since the one
  // before.
  auto taken = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(answers, {});
  };
  const IpcAnswer dropped = core::fail(std::string(kUnansweredCallError));
  static_assert(!std::is_copy_constructible_v<IpcReply> && !std::is_copy_assignable_v<IpcReply>);

  {  // answered on another thread: later answers send nothing, the drop neither
    IpcReply reply(sink);
    std::thread other([moved = std::move(reply)]() mutable {
      EXPECT_TRUE(moved.resolve(7));
      EXPECT_FALSE(moved.pending());
      EXPECT_FALSE(moved.reject("late"));
    });
    other.join();
    EXPECT_FALSE(reply.pending());
    EXPECT_FALSE(reply.resolve(8)) << "a moved-from reply answers nothing";
  }
  // Read after the block, when both replies are destroyed: a lone 7 shows that "late", 8 and the
  // two destructors sent nothing.
  EXPECT_EQ(taken(), std::vector<IpcAnswer>{IpcAnswer(7)});

  {  // dropped unanswered, once, by the last place it moved to
    IpcReply reply(sink);
    IpcReply moved(std::move(reply));
    IpcReply again;
    again = std::move(moved);
    EXPECT_TRUE(again.pending());
    // The empty body leaves `kept` unanswered, and it dies with the thread's closure. The join
    // makes sure that has happened before the answers are read.
    std::thread holder([kept = std::move(again)] {});
    holder.join();
    EXPECT_EQ(taken(), std::vector<IpcAnswer>{dropped});
  }
  EXPECT_TRUE(taken().empty()) << "the moved-from replies answered again";

  {  // one replaced by another before it answered answers as dropped
    IpcReply first(sink);
    // Marks what passes through it, so the two replies' answers can be told apart: resolve(1)
    // arrives as the error "second: 1".
    IpcReply second([&](IpcAnswer a) { sink(core::fail("second: " + (a ? a->dump() : a.error().text()))); });
    first = std::move(second);
    EXPECT_EQ(taken(), std::vector<IpcAnswer>{dropped});
    EXPECT_TRUE(first.resolve(1));
    EXPECT_EQ(taken(), std::vector<IpcAnswer>{core::fail("second: 1")});
  }
  EXPECT_TRUE(taken().empty());

  {  // answered from many threads at once: one answer goes
    IpcReply reply(sink);
    std::atomic<int> sent{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
      // Shares one reply by reference, so the threads must be joined before the block ends. Which
      // of 0 to 7 wins is not fixed; only the number of successes is checked.
      racers.emplace_back([&reply, &sent, i] { sent += reply.resolve(i) ? 1 : 0; });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(sent.load(), 1);
  }
  EXPECT_EQ(taken().size(), 1u);
}

TEST(IpcGate, AsynchronousAnswersReachThePageLater) {
  auto app = SimApplication::create();
  WindowDescription main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  std::vector<std::thread> workers;
  app->set_ipc_handler(kKey, [&](IpcRequest, IpcReply reply) {
    // Moved into the thread because a reply still held by the handler would be answered as dropped
    // when it returns.
    workers.emplace_back([reply = std::move(reply)]() mutable { reply.resolve("done"); });
  });
  SimPageCall call;
  call.command = "desktop_start_collector";
  call.invoke_key = kKey;
  call.payload = std::vector<std::uint8_t>{1, 2, 3};
  const auto answer = app->play_call(call);
  // Waits, unlike the tests that peek, since the worker may not have answered when play_call
  // returns.
  EXPECT_EQ(answer->wait(), IpcAnswer("done"));
  // The answer can arrive before its thread has ended, and destroying a joinable std::thread
  // terminates the program.
  for (auto& w : workers) w.join();
}

TEST(IpcGate, MessageTextReachesTheHandlerWithItsMemberOrderAndRepeats) {
  struct Case {
    const char* text;
    std::optional<std::string> payload;  // as the handler sees it; absent: rejected before it
  };
  // The first two must arrive with members unsorted and the repeated "a" kept; only the outer
  // spaces of the second go. The third lacks its closing brace, and the fourth has a second object
  // after the first.
  const Case cases[] = {
      {R"({"b":1,"a":2,"a":3})", R"({"b":1,"a":2,"a":3})"},
      {R"( {"z":{"y":[{"d":1,"c":2}],"x":null}} )", R"({"z":{"y":[{"d":1,"c":2}],"x":null}})"},
      {R"({"a":1)", std::nullopt},
      {R"({"a":1} {"b":2})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    SimPageCall call;
    call.command = "renderer_ready";
    call.invoke_key = kKey;
    call.payload_text = c.text;
    const auto answer = f.app->play_call(call)->wait();
    if (!c.payload) {
      ASSERT_FALSE(answer.has_value());
      // Any wording will do for a parse failure, as long as there is some.
      EXPECT_FALSE(answer.error().text().empty());
      EXPECT_TRUE(f.seen.empty());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(f.seen.size(), 1u);
    // Compared as text, so that member order and repeats count.
    EXPECT_EQ(std::get<core::JsonValue>(f.seen[0].payload).dump(), *c.payload);
    EXPECT_EQ(answer->dump(), R"({"echo":)" + *c.payload + "}") << "the answer keeps the order it was built in";
  }
}
