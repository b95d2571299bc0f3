/*
 * Exercises the command table and what happens around a handler once its command is found. Names
 * must match exactly, lists are added whole or refused whole, queue commands keep their order on
 * one thread, and a call gets one answer however its handler treats the reply. The tests build
 * small registries whose handlers return recognisable values, send calls with test::invoke and
 * read the outcome from an AnswerBox. Where threads are involved, a gate or a join fixes the
 * order, so that the checks do not depend on timing.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "main/async_runtime.h"
#include "main/router.h"
#include "router_test_support.h"

namespace wendle {
namespace {

// Echoes the name the call carried, so a call that ended up at the wrong declaration would still
// show its own name; the owned string keeps the answer independent of the call.
core::Result<core::JsonValue> answer_name(CommandCall& call) { return core::JsonValue(std::string(call.command())); }

// Contains real names that the near misses are one slip away from, plus one plugin command. That
// one makes `demo` a known module, which decides between the two kinds of "not found" text.
std::shared_ptr<CommandRegistry> some_commands() {
  auto registry = std::make_shared<CommandRegistry>();
  CommandList list;
  for (const char* name : {"get_app_version", "pip_show", "pip_controls", "appshots_trigger", "renderer_ready"})
    list.push_back(command(name, kRunInline, answer_name));
  list.push_back(plugin_command("demo", "echo", kRunInline, answer_name));
  EXPECT_TRUE(registry->add(std::move(list)));
  return registry;
}

TEST(RouterTable, NearMissesAreUnknownAndAnsweredNotFound) {
  using namespace std::literals;
  struct NearMiss {
    // A string_view, so that the entry with an embedded NUL keeps its full 16 characters; as a
    // plain C string it would end after 15 and match the real command.
    std::string_view name;
    // Empty: "Command {name} not found".
    std::string_view answer;
  };
  const NearMiss near_misses[] = {
      {"GET_APP_VERSION"},         // capitals
      {"Get_app_version"},         // one capital
      {"get_app_version "},        // trailing blank
      {" get_app_version"},        // leading blank
      {"get_app_versio"},          // last letter missing
      {"get_app_version\0"sv},     // an embedded NUL is part of the name
      {"pip_sho"},                 // a prefix
      {"pip_controlz"},            // same length as a real name
      {"appshots_trig"},           // a prefix
      {"plugin:dialog|message", "plugin dialog not found"},  // a module no list declares
      {"plugin:dialog", "plugin dialog not found"},
      {"plugin:demo|echoes"},      // a module that is declared, a command that is not
      {"plugin:demo"},
      {"plugin:dem|echo", "plugin dem not found"},
      {""},
  };
  auto context = RouterContext{std::make_shared<StateRegistry>(), some_commands()};
  for (const auto& [name, expected] : near_misses) {
    // Copies by length for the same reason: building from data() alone would stop at the NUL and
    // turn the near miss into a hit.
    std::string command(name.data(), name.size());
    SCOPED_TRACE("name: [" + command + "]");
    EXPECT_EQ(context.commands->find(command), nullptr);

    auto box = std::make_shared<test::AnswerBox>();
    test::PageCall call = test::make_call(command, core::JsonValue::object(), box);
    // Routing an unknown name returns false and leaves the call usable, which is why the same call
    // can be handed to invoke() afterwards.
    EXPECT_FALSE(test::route(call, context));
    EXPECT_FALSE(box->answered()) << "the router leaves an unknown call to the shell";

    // Takes the path that does answer unknown names, so the page is told instead of waiting
    // forever.
    test::invoke(std::move(call), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::describe(answer->value),
              expected.empty() ? "Command " + command + " not found" : std::string(expected));
    EXPECT_EQ(box->answers(), 1);
  }
  // The counterpart to the near misses: every declared name, the plugin one included, is found in
  // the same context.
  for (const auto& decl : context.commands->commands()) {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(decl.name, core::JsonValue::object(), box), context);
    EXPECT_EQ(test::describe(box->wait()->value), "<ok: \"" + decl.name + "\">");
  }
}

TEST(RouterTable, AListWithATwiceDeclaredOrHandlerlessCommandIsRefusedWhole) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add({command("pip_show", kRunInline, answer_name)}));

  // The new name comes before the clashing one on purpose. If commands were added one by one until
  // the error, `pip_hide` would remain in the registry.
  auto refused = registry.add({command("pip_hide", kRunInline, answer_name), command("pip_show", kRunInline, answer_name)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command pip_show is declared twice");
  // Here the clash lies within the list itself, and a different run mode does not make the second
  // declaration distinct.
  refused = registry.add({command("pip_frame", kRunInline, answer_name), command("pip_frame", kRunAsync, answer_name)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command pip_frame is declared twice");
  CommandDecl empty;
  empty.name = "pip_hide";
  refused = registry.add({std::move(empty)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command pip_hide has no handler");

  EXPECT_EQ(registry.find("pip_hide"), nullptr) << "nothing of a refused list is added";
  EXPECT_EQ(registry.find("pip_frame"), nullptr);
  // Only the `pip_show` added at the start is left after three refusals.
  EXPECT_EQ(registry.commands().size(), 1u);
}

// Commands that name one queue run one at a time, in order, on the queue's
// own thread; another queue is not held behind them.
TEST(RouterTable, SerialQueueCommandsRunInOrderOffTheCallersThread) {
  // Holds the first command inside its handler until the test opens it. share() gives a future
  // that the handler can capture by copy.
  std::promise<void> gate;
  auto held = gate.get_future().share();
  auto registry = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(registry->add({
      command("desktop_start_voice_aec", run_on_queue("test-voice"),
              [held](CommandCall&) -> core::Result<core::JsonValue> {
                held.wait();
                return core::JsonValue("started");
              }),
      command("desktop_stop_voice_aec", run_on_queue("test-voice"),
              [](CommandCall&) -> core::Result<core::JsonValue> { return core::JsonValue("stopped"); }),
      command("desktop_stop_audio_rec", run_on_queue("test-recorder"),
              [](CommandCall&) -> core::Result<core::JsonValue> { return core::JsonValue("recorder"); }),
  }));
  RouterContext context{std::make_shared<StateRegistry>(), registry};
  auto start = std::make_shared<test::AnswerBox>();
  auto stop = std::make_shared<test::AnswerBox>();
  auto other = std::make_shared<test::AnswerBox>();
  // Were this handler run on the calling thread, the test would hang here, because the gate is
  // opened further down by that same thread.
  test::invoke(test::make_call("desktop_start_voice_aec", core::JsonValue::object(), start), context);
  test::invoke(test::make_call("desktop_stop_voice_aec", core::JsonValue::object(), stop), context);
  test::invoke(test::make_call("desktop_stop_audio_rec", core::JsonValue::object(), other), context);

  // Waiting for the other queue first proves that it gets through while "test-voice" is still
  // blocked.
  auto recorder = other->wait();
  ASSERT_TRUE(recorder);
  EXPECT_EQ(test::describe(recorder->value), R"(<ok: "recorder">)");
  EXPECT_NE(recorder->thread, std::this_thread::get_id());
  // Certain rather than a matter of timing: the gate is still shut, and `stop` is queued behind
  // the command that waits on it.
  EXPECT_FALSE(start->answered());
  EXPECT_FALSE(stop->answered());
  gate.set_value();
  auto started = start->wait();
  auto stopped = stop->wait();
  ASSERT_TRUE(started && stopped);
  EXPECT_EQ(test::describe(stopped->value), R"(<ok: "stopped">)");
  // Equal thread ids show that both commands ran on the one thread of their queue.
  EXPECT_EQ(started->thread, stopped->thread);
}

// A handler that takes the reply answers it once, from whichever thread it
// likes; one that lets it go unanswered still answers the page, once.
TEST(RouterTable, AHandlerThatTakesTheReplyAnswersItOnceLaterOrOnDrop) {
  struct Args {
    std::string text;
    static auto json_record() { return core::record<Args>("Args", core::field("text", &Args::text)); }
  };
  // Declared before the registry, whose handler refers to it, so it outlives that handler.
  std::vector<std::thread> threads;
  auto registry = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(registry->add({
      command<Args>("later", kRunInline,
                    [&threads](CommandCall&, const Args& args, IpcReply reply) {
                      // The text is copied and the reply moved into the thread, which can run on
                      // after the handler has returned and its arguments are gone.
                      threads.emplace_back([text = args.text, reply = std::move(reply)]() mutable {
                        reply.resolve(core::JsonValue(text));
                        // Must have no effect, as the reply was already used by resolve().
                        reply.reject("answered twice");
                      });
                    }),
      command("dropped", kRunInline, [](CommandCall&, IpcReply) {}),
      command("thrown", kRunInline, [](CommandCall&, IpcReply reply) {
        reply.resolve(core::JsonValue(1));
        throw std::runtime_error("after the answer");
      }),
  }));
  RouterContext context{std::make_shared<StateRegistry>(), registry};
  struct Case {
    std::string command;
    core::JsonValue args;
    std::string answer;
  };
  const Case cases[] = {
      {"later", {{"text", "hi"}}, R"(<ok: "hi">)"},
      {"later", {{"text", 1}}, "invalid args `text` for command `later`: invalid type: integer `1`, expected a string"},
      {"dropped", core::JsonValue::object(), std::string(platform::kUnansweredCallError)},
      {"thrown", core::JsonValue::object(), "<ok: 1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(c.command, c.args, box), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::describe(answer->value), c.answer);
    // Joined before the count is read, so the late reject() has certainly run by then. When
    // decoding fails the handler never starts a thread and the loop does nothing.
    for (auto& thread : threads) thread.join();
    // A thread can be joined only once, so finished ones must not be left for the next case.
    threads.clear();
    EXPECT_EQ(box->answers(), 1);
  }
}

}  // namespace
}  // namespace wendle
