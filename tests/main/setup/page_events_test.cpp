// Page events through the shell's IPC entry: the page's emit passes the
// invoke-key and grant checks, reaches the shell's listeners tagged with the
// calling window, and "renderer-ready" presents window "main".
#include "context/context.h"
#include "main/main_window.h"
#include "main/router.h"
#include "main/shell_entry.h"
#include "main/shell_entry_events.h"
#include "platform/sim/sim_application.h"
#include "tests/support/built_shell_fixture.h"

namespace wendle::testing {
namespace {

using platform::sim::SimPageCall;

// Runs on the fixture's built shell. SetUp adds three more windows, a presenter that fires once
// and recorders that keep listening. Each test then plays page calls and compares the answer with
// what reached delivered_ and with main's window state.
class PageEventsTest : public BuiltShellFixture {
 protected:
  void SetUp() override {
    BuiltShellFixture::SetUp();
    if (HasFatalFailure()) return;
    rt_ = shell_.runtime;  // the fixture's record reader follows the built shell
    // The refusal and overlay tests call from these labels. The page address that counts for a
    // call is passed along with it, so index.html here does not decide any case.
    for (const char* label : {"computer-use-pip", "appshot-overlay", "agent-halo"}) {
      create_window(label, "wendle://localhost/index.html");
    }
    // The presenter, armed as the setup sequence arms it.
    auto flag = std::make_shared<MainWindowPresented>();
    rt_->states->manage(flag);
    // Weakly, as the setup sequence holds it: the application keeps its
    // listeners, and the runtime keeps the application.
    std::weak_ptr<ShellRuntime> weak = rt_;
    // Registered with once, so it serves the first renderer-ready alone. If the runtime is already
    // gone, lock() gives null and nothing is presented.
    app_->once(std::string(kRendererReadyEvent), [weak, flag](const platform::PageEvent&) {
      if (auto rt = weak.lock()) present_main_window_on_renderer_ready(rt, *flag);
    });
    // These recorders stay registered, so a test can count signals past the first. An event with
    // another name is not recorded unless the test adds its own listener.
    for (const char* name : {"renderer-ready", "page/opened"}) {
      app_->listen(name, [this](const platform::PageEvent& event) { delivered_.push_back(event); });
    }
  }

  // Tests read delivered_ straight after this returns, without draining the loop, so they rely on
  // the listeners having run by then.
  platform::IpcAnswer call(SimPageCall c) { return app_->answer_call(std::move(c)); }

  // Window and page address are separate arguments, so a case can pair a window with a page that
  // it has no grant for. The call passes the key check as built; the key cases alter it
  // afterwards.
  static SimPageCall emit(std::string window, std::string url, core::JsonValue args) {
    return page_call(std::move(window), std::move(url), std::string(kEventEmitCommand), std::move(args));
  }

  // Page events in order of delivery. It is not cleared within a test, so the sizes checked are
  // running totals.
  std::vector<platform::PageEvent> delivered_;
};

// A null answer says only that the call was accepted. Delivery, the window label and the
// presentation are therefore checked one by one.
TEST_F(PageEventsTest, RendererReadyFromTheMainPagePresentsMainOnce) {
  auto answer = call(emit("main", kGrantedPage, {{"event", "renderer-ready"}, {"payload", {{"at", 1}}}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].name, "renderer-ready");
  EXPECT_EQ(delivered_[0].window_label, "main");
  EXPECT_EQ(delivered_[0].payload, core::JsonValue({{"at", 1}}));

  auto state = app_->window_state("main");
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
  // The shell's own record counts presentations, which window state cannot do: a window presented
  // twice looks the same as one presented once.
  auto presented = events("desktop-shell-window-presented");
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0]["presentedVia"], "renderer-ready-event");

  // A second signal reaches the listeners but presents nothing more.
  ASSERT_TRUE(call(emit("main", "http://localhost:8189/", {{"event", "renderer-ready"}})).has_value());
  // The second signal came from port 8189, which the grant still covers, while 8190 is refused in
  // the next test. Deliveries go from 1 to 2, but the presentation record stays at 1.
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1].payload, nullptr) << "an emit without payload carries null";
  EXPECT_EQ(events("desktop-shell-window-presented").size(), 1u);
}

// Each case has one thing wrong and must be stopped before delivery. The error text tells a
// refused grant from a key problem.
TEST_F(PageEventsTest, RefusedCallsDeliverNothing) {
  const std::string acl = "Command plugin:event|emit not allowed by ACL";
  struct Case {
    std::string what;
    SimPageCall call;
    std::string expected;
  };
  // This is the event the presenter waits for, so a call from the cases using it that slipped
  // through would show up in delivered_ and could also make main visible.
  const core::JsonValue ready = {{"event", "renderer-ready"}};
  // Both key cases start from the window and page that the first test shows to be granted, so the
  // key alone can cause their refusal.
  auto without_key = emit("main", kGrantedPage, ready);
  without_key.omit_invoke_key = true;
  auto wrong_key = emit("main", kGrantedPage, ready);
  wrong_key.invoke_key = std::string(20, 'x');
  // The grant binds window, page and event name together: kGrantedPage passes from main but not
  // from agent-halo. For the overlay, the event's prefix must be its exact label up to the colon,
  // so "appshot-overlayx:card-ready" fails, and so does "main:appshot-overlay:flight-ended", where
  // the label is not at the start.
  const Case cases[] = {
      {"port outside the granted range", emit("main", "http://localhost:8190/", ready), acl},
      {"loopback address by number", emit("main", "http://127.0.0.1:8180/", ready), acl},
      {"over https", emit("main", "https://localhost:8180/", ready), acl},
      {"appshot overlay", emit("appshot-overlay", "wendle://localhost/index.html", ready), acl},
      {"appshot overlay, another window's event", emit("appshot-overlay", "wendle://localhost/appshot-overlay.html",
                                                        {{"event", "main:appshot-overlay:flight-ended"}}), acl},
      {"appshot overlay, event named like its window",
       emit("appshot-overlay", "wendle://localhost/appshot-overlay.html", {{"event", "appshot-overlayx:card-ready"}}),
       acl},
      {"agent halo", emit("agent-halo", "wendle://localhost/index.html", ready), acl},
      {"picture-in-picture page", emit("computer-use-pip", "wendle://localhost/pip.html", ready), acl},
      {"granted page in another window", emit("agent-halo", kGrantedPage, ready), acl},
      {"no invoke key", without_key, std::string(platform::kMissingInvokeKeyError)},
      {"wrong invoke key", wrong_key, std::string(platform::kInvalidInvokeKeyError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(c.call);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), c.expected);
  }
  // Checked once after the loop, which covers all cases, since nothing is cleared between them.
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(events("desktop-shell-window-presented").empty());
  EXPECT_FALSE(app_->window_state("main")->visible);
}

TEST_F(PageEventsTest, TheAppshotOverlayEmitsOnlyItsOwnEvents) {
  // SetUp does not record this name. Without this listener delivered_ would stay empty even for an
  // accepted emit.
  app_->listen("appshot-overlay:flight-ended", [this](const platform::PageEvent& event) { delivered_.push_back(event); });
  const auto notice = core::JsonValue{{"event", "appshot-overlay:flight-ended"}, {"payload", {{"flight", 1}}}};
  auto answer = call(emit("appshot-overlay", "wendle://localhost/appshot-overlay.html", notice));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].name, "appshot-overlay:flight-ended");
  EXPECT_EQ(delivered_[0].window_label, "appshot-overlay");
  // Its own page only: the same call from a served page is refused.
  EXPECT_FALSE(call(emit("appshot-overlay", kGrantedPage, notice)).has_value());
  // Still 1: the page that is granted to main gives the overlay window no right to emit, even
  // under the overlay's own event name.
  EXPECT_EQ(delivered_.size(), 1u);
}

// Calls come from main's granted page with a good key, so the arguments alone decide the answer.
TEST_F(PageEventsTest, EventCommandsCheckTheirArguments) {
  // An empty name, a name with a space and the number 7 share this text; a missing key has its
  // own.
  const std::string bad_name =
      invalid_args_error("event", "emit", "event names are non-empty and use only letters, digits, `-`, `/`, `:` and `_`");
  struct Case {
    std::string command;
    platform::IpcPayload payload;
    std::optional<std::string> rejection;  // absent: answered with null
  };
  // A JSON array and raw bytes both fail as not being an object, before any event name matters.
  // The unlisten case runs before this test has registered a page listener and is still answered
  // with null.
  const Case cases[] = {
      {"plugin:event|emit", core::JsonValue{{"event", "page/opened"}, {"payload", "x"}}, std::nullopt},
      {"plugin:event|emit", core::JsonValue::object(),
       invalid_args_error("event", "emit", "command emit missing required key event")},
      {"plugin:event|emit", core::JsonValue{{"event", ""}}, bad_name},
      {"plugin:event|emit", core::JsonValue{{"event", "renderer ready"}}, bad_name},
      {"plugin:event|emit", core::JsonValue{{"event", 7}}, bad_name},
      {"plugin:event|emit", core::JsonValue::array({"renderer-ready"}),
       invalid_args_error("event", "emit", "expected an object of arguments")},
      {"plugin:event|emit", std::vector<std::uint8_t>{1, 2},
       invalid_args_error("event", "emit", "expected an object of arguments")},
      {"plugin:event|listen", core::JsonValue{{"event", "renderer ready"}},
       invalid_args_error("event", "listen",
                          "event names are non-empty and use only letters, digits, `-`, `/`, `:` and `_`")},
      {"plugin:event|unlisten", core::JsonValue{{"event", "renderer-ready"}, {"eventId", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The payload may hold bytes instead of JSON, and std::get on the wrong alternative throws, so
    // the kind is tested before the dump.
    SCOPED_TRACE(c.command + " " +
                 (std::holds_alternative<core::JsonValue>(c.payload) ? std::get<core::JsonValue>(c.payload).dump()
                                                                   : "bytes"));
    auto answer = call(page_call("main", kGrantedPage, c.command, c.payload));
    if (c.rejection) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), *c.rejection);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, nullptr);
    }
  }
  // A listener is answered with its number.
  auto id = call(page_call("main", kGrantedPage, std::string(kEventListenCommand),
                                core::JsonValue{{"event", "renderer-ready"}}));
  // The number itself is not fixed by the test; it need only be an unsigned integer.
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(id->is_number_unsigned());
  // Of all the calls above, the first case alone delivers. Naming "renderer-ready" in a listen, an
  // unlisten or a malformed emit signals nothing, so main stays hidden.
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].name, "page/opened");
  EXPECT_EQ(delivered_[0].payload, "x");
  EXPECT_FALSE(app_->window_state("main")->visible);
}

}  // namespace
}  // namespace wendle::testing
