// The picture-in-picture window and the halo commands through the assembled
// shell on the simulated platform: grants, the router's decoding, the handlers.
#include <gtest/gtest.h>

#include <future>

#include <tuple>

#include "agent_halo/agent_halo.h"
#include "context/context.h"
#include "main/router.h"
#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "tests/main/setup/sim_shell.h"

namespace wendle {
namespace {

using platform::sim::SimApplication;
using platform::sim::SimPageCall;
using Json = core::JsonValue;

// Every lookup, page load and injected failure below addresses the card by this label, so it has
// to match the one the shell gives the window.
constexpr std::string_view kPip = "computer-use-pip";

// GoogleTest builds a new fixture for each test, so recorded calls and scripts start from this
// shell's own start-up. call() passes through the IPC entry and so meets the grants; route()
// enters behind them. A refusal seen through route() therefore comes from the command itself.
class PipTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so no test works on a shell that
  // was not built.
  void SetUp() override {
    services_ = platform::sim::make_sim_services(app_, nullptr);
    auto built = testing::build_sim_shell(app_, services_.services());
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // The final true sets this display apart from the one in the sixteen-sixteen test, which
    // passes false there and gets the fallback place. The frame's width of 1440 enters the
    // expected x of the card.
    app_->set_monitors({platform::Monitor{"main", {{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 2.0, true}});
  }

  // A call as the page in window `label` makes it, through the IPC entry.
  core::Result<Json> call(std::string command, Json payload, std::string label = "main") {
    SimPageCall c;
    c.window_label = label;
    // A label other than "main" gets the card's address, and that includes "agent-halo" in the
    // last test.
    c.url = label == "main" ? "http://localhost:8180/" : "wendle://localhost/pip.html";
    c.command = std::move(command);
    c.payload = std::move(payload);
    // Synchronous commands run on the shell's command queue; the window
    // steps they hand to the main thread run while this waits.
    auto pending = app_->play_call(c);
    (void)app_->run_until([&] { return pending->ready(); }, std::chrono::seconds(60));
    // The result of run_until is discarded, so the answer, be it a value or a refusal, is read
    // only here.
    auto answer = pending->wait();
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }
  // Straight into the router, past the grants, as window `label`.
  core::Result<Json> route(std::string command, Json payload, std::string label) {
    // Synchronous commands answer from the shell's command queue.
    auto answer = std::make_shared<std::promise<core::Result<Json>>>();
    // The promise is shared with the reply callback, so it lives until the last holder lets go,
    // even if the reply comes from another thread.
    auto answered = answer->get_future();
    IpcRequest c;
    c.command = std::move(command);
    c.payload = std::move(payload);
    c.app = app_;
    c.window_label = std::move(label);
    invoke_shell_command(std::move(c), IpcReply([answer](core::Result<Json> a) { answer->set_value(std::move(a)); }),
                         shell_.router);
    // Blocks with no time limit and, unlike call(), without running the application's loop. It
    // suits commands that answer without a window step on the main thread.
    return answered.get();
  }
  // An empty list means either that there is no card or that the card was sent nothing. Where the
  // difference matters, a test must also make sure the window exists.
  std::vector<std::string> pip_scripts() const {
    auto w = app_->window_state(kPip);
    return w ? w->scripts : std::vector<std::string>{};
  }

  // A scope that passes validation; tests spoil or pad one field of a copy.
  static Json scope() {
    return Json{{"conversationId", "c1"}, {"runId", "r1"}, {"agentId", "a1"}, {"surfaceSessionId", "s1"}};
  }
  // The optional controlRequest is left out on purpose: the script sent to the page must then
  // carry it as null.
  static Json controls() {
    return Json{{"version", 1u},   {"scope", scope()},           {"surface", "browser"},
                {"state", "running"}, {"availableControls", Json::array({"pause", "stop"})}};
  }

  // Members are destroyed in reverse order, so the shell goes first, then the services, and this
  // reference to the application last.
  std::shared_ptr<SimApplication> app_ = SimApplication::create();
  platform::sim::SimServices services_;
  DesktopShell shell_;
};

TEST_F(PipTest, ShowBuildsTheCardNearTheTopRightAndKeepsItsPlace) {
  // A command with nothing to return answers JSON null, which is a success and not an error.
  ASSERT_EQ(call("pip_show", Json::object()).value(), Json(nullptr));
  auto w = app_->window_state(kPip);
  ASSERT_TRUE(w);
  const auto& d = w->description;
  EXPECT_EQ(d.url, "wendle://localhost/pip.html");
  EXPECT_EQ(d.size, (platform::Size{320, 220}));
  // The x is the display's width less the card's width and a margin of 16: 1440 - 320 - 16 = 1104.
  EXPECT_EQ(d.position, (platform::Point{1440 - 320 - 16, 28}));
  EXPECT_TRUE(d.visible && d.transparent && d.always_on_top && d.skip_taskbar);
  EXPECT_FALSE(d.decorations || d.focus || d.resizable);
  EXPECT_FALSE(w->ignore_mouse);
  // Cut to the card: its clear corners stay out where nothing blends them.
  ASSERT_TRUE(w->painted_area);
  // Left and top edges count as inside, right and bottom edges as outside, so rectangles that
  // touch never both claim a point.
  auto covers = [&](double x, double y) {
    for (const auto& r : *w->painted_area) {
      if (x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y && y < r.origin.y + r.size.height) {
        return true;
      }
    }
    return false;
  };
  // The points at .5 are pixel centres. The four corner pixels must be out, while 10 pixels along
  // an edge, as in (10.5, 0.5) or (309.5, 219.5), the card must already be painted. (4, 4) bounds
  // how deep the cut may go.
  for (auto [x, y, in] : std::vector<std::tuple<double, double, bool>>{
           {0.5, 0.5, false}, {319.5, 219.5, false}, {319.5, 0.5, false}, {0.5, 219.5, false},
           {10.5, 0.5, true}, {0.5, 10.5, true}, {160, 110, true}, {309.5, 219.5, true}, {4, 4, true}}) {
    EXPECT_EQ(covers(x, y), in) << x << "," << y;
  }
  // Lets work still queued for the main thread run before the raised flag is read.
  app_->drain();
  EXPECT_TRUE(app_->window_state(kPip)->overlay_raised);

  // Shown again where the user left it, receiving the pointer.
  auto handle = app_->window(kPip);
  // These steps act on the window itself instead of calling pip_hide, which would close it. The
  // next pip_show then has to find the same window, keep (40, 50), and undo both the hiding and
  // the ignored pointer.
  ASSERT_TRUE(handle->set_position({40, 50}));
  ASSERT_TRUE(handle->hide());
  ASSERT_TRUE(handle->set_ignore_mouse(true));
  ASSERT_TRUE(call("pip_show", Json::object()));
  w = app_->window_state(kPip);
  EXPECT_EQ(w->frame.origin, (platform::Point{40, 50}));
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->ignore_mouse);
  // The count includes the main window from start-up, so a second card would make it 3.
  EXPECT_EQ(app_->calls("create_window").size(), 2u) << "main and one card";

  // Hidden means closed: the next show starts afresh at the default place.
  ASSERT_EQ(call("pip_hide", Json::object()).value(), Json(nullptr));
  EXPECT_FALSE(app_->window_state(kPip));
  ASSERT_TRUE(call("pip_hide", Json::object())) << "nothing to close is no failure";
  ASSERT_TRUE(call("pip_show", Json::object()));
  EXPECT_EQ(app_->window_state(kPip)->frame.origin, (platform::Point{1104, 28}));
  EXPECT_TRUE(app_->window_state(kPip)->scripts.empty());
}

TEST_F(PipTest, WithoutAMainDisplayTheCardSitsAtSixteenSixteen) {
  // Replaces the whole monitor list, leaving one display that is not marked as the main one.
  app_->set_monitors({platform::Monitor{"other", {{0, 0}, {800, 600}}, {{0, 0}, {800, 600}}, 1.0, false}});
  ASSERT_TRUE(call("pip_show", Json::object()));
  EXPECT_EQ(app_->window_state(kPip)->description.position, (platform::Point{16, 16}));

  // The card must be gone first: with one still open, pip_show would reuse it and never reach the
  // create_window that is made to fail.
  ASSERT_TRUE(call("pip_hide", Json::object()));
  app_->fail_operation("create_window", std::string(kPip), "no display");
  auto failed = call("pip_show", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pip window build: no display");
}

TEST_F(PipTest, FrameAndControlsReachTheOpenPageOnly) {
  // Closed: valid input goes nowhere and nothing is kept.
  ASSERT_EQ(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,AAAA"}}).value(), Json(nullptr));
  ASSERT_EQ(call("pip_controls", Json{{"controls", controls()}}).value(), Json(nullptr));
  ASSERT_TRUE(call("pip_show", Json::object()));
  // Without this the page would count as still loading and anything sent would be held. With it,
  // an empty script list proves that the input sent before the card existed was dropped.
  app_->play_page_load(std::string(kPip), platform::PageLoadPhase::finished);
  EXPECT_TRUE(pip_scripts().empty());

  // Holds a closing script tag and a real U+2028 character. The expected script has both escaped,
  // because the first could end an inline script element and the second was a line break inside
  // string literals in older JavaScript.
  ASSERT_TRUE(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,AAAA</script>\u2028"}}));
  auto c = controls();
  c["availableControls"] = Json::array();
  // The blanks must come out unchanged in the script: the check looks past them, but the value is
  // passed on as given.
  c["scope"]["runId"] = "  r1  ";
  ASSERT_TRUE(call("pip_controls", Json{{"controls", c}}));
  c["controlRequest"] = Json{{"action", "stop"}, {"status", "pending"}};
  c["availableControls"] = Json::array({"resume", "takeover"});
  ASSERT_TRUE(call("pip_controls", Json{{"controls", c}}));
  auto s = pip_scripts();
  // One script for each of the three calls, in the order of the calls.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], R"(window.__setFrame && window.__setFrame("data:image/png;base64,AAAA<\/script>\u2028"))");
  EXPECT_EQ(s[1],
            R"(window.__setControls && window.__setControls({"version":1,"scope":{"conversationId":"c1","runId":"  r1  ","agentId":"a1","surfaceSessionId":"s1"},"surface":"browser","state":"running","availableControls":[],"controlRequest":null}))");
  EXPECT_EQ(s[2],
            R"(window.__setControls && window.__setControls({"version":1,"scope":{"conversationId":"c1","runId":"  r1  ","agentId":"a1","surfaceSessionId":"s1"},"surface":"browser","state":"running","availableControls":["resume","takeover"],"controlRequest":{"action":"stop","status":"pending"}}))");

  app_->fail_operation("evaluate_script", std::string(kPip), "view gone");
  // Controls report a failed hand-over to the caller, with the cause after a prefix; a frame,
  // below, still answers with success.
  auto failed = call("pip_controls", Json{{"controls", controls()}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pip controls: view gone");
  EXPECT_TRUE(call("pip_frame", Json{{"dataUrl", "x"}})) << "a frame that cannot be handed over is dropped";
}

TEST_F(PipTest, WhatComesBeforeThePageHasLoadedIsHeldAndOnlyTheLatestHandedOver) {
  // Builds the expected script with no escaping, so it is only right for addresses without quotes,
  // slashes after "<" or similar.
  const auto frame = [](std::string url) {
    return "window.__setFrame && window.__setFrame(\"" + url + "\")";
  };
  ASSERT_TRUE(call("pip_show", Json::object()));
  const std::string pip(kPip);
  // Started without finished leaves the page loading, which is the state in which input is held.
  app_->play_page_load(pip, platform::PageLoadPhase::started);
  ASSERT_TRUE(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,first"}}));
  ASSERT_TRUE(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,second"}}));
  auto c = controls();
  ASSERT_TRUE(call("pip_controls", Json{{"controls", c}}));
  c["state"] = "paused";
  c["availableControls"] = Json::array({"resume", "stop"});
  ASSERT_TRUE(call("pip_controls", Json{{"controls", c}}));
  EXPECT_TRUE(pip_scripts().empty()) << "the page cannot take them yet";

  app_->play_page_load(pip, platform::PageLoadPhase::finished);
  app_->drain();
  auto s = pip_scripts();
  // Four calls shrink to two scripts: the second frame, then the second controls. The frame comes
  // first although controls were held as well.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], frame("data:image/png;base64,second"));
  EXPECT_NE(s[1].find(R"("state":"paused","availableControls":["resume","stop"])"), std::string::npos) << s[1];

  // Loaded: straight through.
  ASSERT_TRUE(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,third"}}));
  ASSERT_EQ(pip_scripts().size(), 3u);
  EXPECT_EQ(pip_scripts().back(), frame("data:image/png;base64,third"));

  // Loaded again (the page was reloaded): held while it loads, then the
  // latest of each once more.
  app_->play_page_load(pip, platform::PageLoadPhase::started);
  ASSERT_TRUE(call("pip_frame", Json{{"dataUrl", "data:image/png;base64,fourth"}}));
  EXPECT_EQ(pip_scripts().size(), 3u);
  app_->play_page_load(pip, platform::PageLoadPhase::finished);
  app_->drain();
  s = pip_scripts();
  // The three from before plus two: the fourth frame, and the controls again. No controls were
  // sent during the reload, so the last ones must be kept after delivery for a fresh page to get
  // them.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[3], frame("data:image/png;base64,fourth"));
  EXPECT_EQ(s[4], s[1]);

  // A new card starts empty: nothing of the closed one's is handed to it.
  ASSERT_TRUE(call("pip_hide", Json::object()));
  ASSERT_TRUE(call("pip_show", Json::object()));
  app_->play_page_load(pip, platform::PageLoadPhase::finished);
  app_->drain();
  EXPECT_TRUE(pip_scripts().empty());
}

TEST_F(PipTest, ControlsAreCheckedInOrderBeforeAnythingIsSent) {
  ASSERT_TRUE(call("pip_show", Json::object()));
  app_->play_page_load(std::string(kPip), platform::PageLoadPhase::finished);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::string scope_error = "invalid Surface PiP control scope";
  // Each case spoils one field of valid controls, so the error belongs to that field. Names are
  // matched by exact case ("Browser", "Pause"). Unicode spaces count as blank. The long id is 511
  // + 2 = 513 bytes, and its "ab" keeps it from failing as blank, so the length is taken with the
  // blanks included.
  const std::vector<Case> cases = {
      {"version 2", [](Json& c) { c["version"] = 2u; }, scope_error},
      {"blank scope field", [](Json& c) { c["scope"]["agentId"] = "   "; }, scope_error},
      {"unicode blanks only", [](Json& c) { c["scope"]["runId"] = "\u3000\u00a0\t"; }, scope_error},
      {"513 bytes", [](Json& c) { c["scope"]["runId"] = std::string(511, ' ') + "ab"; }, scope_error},
      {"surface", [](Json& c) { c["surface"] = "Browser"; }, "invalid Surface PiP surface"},
      {"state", [](Json& c) { c["state"] = "done"; }, "invalid Surface PiP control state"},
      {"control", [](Json& c) { c["availableControls"] = Json::array({"stop", "Pause"}); },
       "invalid Surface PiP control state"},
      {"request status", [](Json& c) { c["controlRequest"] = Json{{"action", "takeover"}, {"status", "done"}}; },
       "invalid Surface PiP control request"},
      {"request action", [](Json& c) { c["controlRequest"] = Json{{"action", "restart"}, {"status", "failed"}}; },
       "invalid Surface PiP control request"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = controls();
    k.change(c);
    auto r = call("pip_controls", Json{{"controls", c}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.error);
  }
  auto edge = controls();
  // 510 blanks and 2 letters make 512 bytes, the longest id accepted.
  edge["scope"]["runId"] = std::string(510, ' ') + "ab";
  EXPECT_TRUE(call("pip_controls", Json{{"controls", edge}})) << "exactly 512 bytes passes";

  auto extra = controls();
  // An unknown key is refused while the arguments are decoded, hence the different error text from
  // the cases above.
  extra["colour"] = "red";
  auto refused = call("pip_controls", Json{{"controls", extra}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalid args `controls` for command `pip_controls`")) << refused.error();
  EXPECT_EQ(pip_scripts().size(), 1u) << "only the valid edge case was sent";
}

TEST_F(PipTest, ControlIsTakenOnlyFromTheCardAndReEmittedToEveryPage) {
  ASSERT_TRUE(call("pip_show", Json::object()));
  const Json spaced{{"conversationId", " c1 "}, {"runId", "r1"}, {"agentId", "a1"}, {"surfaceSessionId", "s1"}};
  const Json payload{{"payload", Json{{"version", 1u}, {"scope", spaced}, {"action", "stop"}}}};

  // The same payload is tried twice from the main window: here the grants stop it, and through
  // route() the handler refuses it by the window's label. Either barrier must hold without the
  // other.
  auto from_main = call("pip_control", payload, "main");
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error().text(), "Command pip_control not allowed by ACL");
  auto routed = route("pip_control", payload, "main");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().text(), "Surface PiP controls are only accepted from the PiP window");
  auto other = call("pip_show", Json::object(), std::string(kPip));
  EXPECT_FALSE(other) << "the card may call nothing else";

  // One fault in each: upper-case action, wrong version, unknown action. All three share one error
  // text.
  for (const Json& bad : {Json{{"version", 1u}, {"scope", spaced}, {"action", "STOP"}},
                          Json{{"version", 0u}, {"scope", spaced}, {"action", "stop"}},
                          Json{{"version", 1u}, {"scope", scope()}, {"action", "restart"}}}) {
    auto r = call("pip_control", Json{{"payload", bad}}, std::string(kPip));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid Surface PiP control intent");
  }
  // Checked before the valid call, so that the single emit counted below can only be from that
  // one.
  EXPECT_TRUE(app_->calls("emit").empty());

  ASSERT_EQ(call("pip_control", payload, std::string(kPip)).value(), Json(nullptr));
  auto emits = app_->calls("emit");
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].args["event"], "surface-pip-control");
  // A single emit reaches both windows, the sending card included, and the blanks in " c1 "
  // survive.
  for (const char* label : {"main", "computer-use-pip"}) {
    auto events = app_->window_state(label)->emitted;
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].name, "surface-pip-control");
    EXPECT_EQ(events[0].payload.dump(),
              R"({"version":1,"scope":{"conversationId":" c1 ","runId":"r1","agentId":"a1","surfaceSessionId":"s1"},"action":"stop"})");
  }

  app_->fail_operation("emit", "app", "loop ended");
  auto failed = call("pip_control", payload, std::string(kPip));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pip control event: loop ended");
}

TEST_F(PipTest, HaloCommandsUseTheStateRegisteredAtStartUp) {
  auto state = shell_.states->get<AgentHaloState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->mode, HaloMode::active);
  // Set before the halo is shown, since pointer and mode both go into the script that initialises
  // its page: 10.000, 20.000 and 'idle'.
  app_->set_pointer_position({10, 20});
  ASSERT_EQ(call("agent_halo_mode", Json{{"mode", "idle"}}).value(), Json(nullptr));
  auto bad = call("agent_halo_mode", Json{{"mode", "Active"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown halo mode: Active");
  ASSERT_EQ(call("agent_halo_show", Json::object()).value(), Json(nullptr));
  app_->play_page_load("agent-halo", platform::PageLoadPhase::finished);
  auto halo = app_->window_state("agent-halo");
  ASSERT_TRUE(halo);
  EXPECT_TRUE(halo->visible);
  EXPECT_EQ(halo->scripts.front(), "window.__haloInit&&window.__haloInit(10.000,20.000,'idle')");
  ASSERT_EQ(call("agent_halo_hide", Json::object()).value(), Json(nullptr));
  // Unlike pip_hide, hiding the halo keeps its window; only its visibility changes.
  EXPECT_FALSE(app_->window_state("agent-halo")->visible);
  // The halo page itself may call nothing.
  EXPECT_FALSE(call("agent_halo_show", Json::object(), "agent-halo"));
  // The halo window still exists after the hide, so the shared state is emptied by hand before the
  // fixture is torn down.
  state->visible = false;
  state->window_slot = HaloSlotEmpty{};
  state->follow->live_generation = 0;  // ends the follow thread
}

}  // namespace
}  // namespace wendle
