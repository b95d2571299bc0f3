// The appshots commands through the router, with the simulated platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "appshots/appshot_files.h"
#include "appshots/appshots_state.h"
#include "appshots/capture_flow.h"
#include "appshots/hotkey.h"
#include "appshots/commands.h"
#include "appshots/frontmost_record.h"
#include "platform/services.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_appshot_desktop.h"
#include "platform/sim/sim_desktop.h"
#include "tests/main/router/router_shell.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

using test::json;
namespace fs = std::filesystem;

// Fixture for the tests below: a router that knows only the appshots commands, with simulated
// services behind it. The shared pointers are kept as members because the services and the state
// registry hold the same objects, so a test can set what the platform answers before a call and
// read afterwards what the command did to it.
struct Shell : test::RouterShell {
  std::shared_ptr<platform::sim::SimAppshotDesktop> desktop = std::make_shared<platform::sim::SimAppshotDesktop>();
  std::shared_ptr<platform::sim::PermissionProbesSim> probes = std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<AppshotsState> state = std::make_shared<AppshotsState>();

  Shell() : RouterShell(appshots_commands()) {
    app = platform::sim::SimApplication::create();
    services->appshot_desktop = desktop;
    services->permission_probes = probes;
    services->appshot_hotkey = std::make_shared<platform::sim::SimAppshotHotkeyTap>();
    states->manage(state);
    // The hotkey state and the last frontmost application live outside any Shell, so a new one has
    // to clear them. Otherwise the first test, which expects `appshots_last_front_app` to answer
    // null, would see an application recorded by an earlier test in the same process.
    appshots::reset_appshot_hotkey_state_for_tests();
    reset_last_frontmost_application_for_tests();
  }
};

TEST(AppshotsCommands, ArgumentsChecksAndFlags) {
  Shell shell;
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;  // exact, or a prefix ending in "…"
  };
  // All cases run in order through one Shell, so the accepted setters leave state that is checked
  // after the loop. The three accepted slots are the same rectangle, as an object, as an array and
  // with an unknown extra key. The four refused ones come after them, so a refused call that
  // stored something would show up in the slot check.
  const std::vector<Case> cases = {
      {"appshots_trigger_for_pid", R"({"pid":0})", "Appshots target pid must be positive"},
      {"appshots_trigger_for_pid", R"({"pid":-5})", "Appshots target pid must be positive"},
      {"appshots_trigger_for_pid", R"({"pid":1.5})", "invalid args `pid` for command `appshots_trigger_for_pid`…"},
      {"appshots_trigger_for_pid", R"({"pid":"123"})", "invalid args `pid` for command `appshots_trigger_for_pid`…"},
      {"appshots_set_enabled", R"({"enabled":"no"})", "invalid args `enabled` for command `appshots_set_enabled`…"},
      {"appshots_set_enabled", R"({})", "invalid args `enabled`…"},
      {"appshots_set_enabled", R"({"enabled":false})", "<ok: null>"},
      {"appshots_set_motion_enabled", R"({"enabled":false})", "<ok: null>"},
      {"appshots_set_target_session", R"({"newSession":true})", "<ok: null>"},
      {"appshots_last_front_app", R"({})", "<ok: null>"},
      {"appshots_hotkey_status", R"({})", R"(<ok: {"permissionGranted":false,"tapInstalled":false,"devChannel":false}>)"},
      {"appshots_report_composer_slot", R"({"slot":{"x":10,"y":20,"width":300,"height":40}})", "<ok: null>"},
      {"appshots_report_composer_slot", R"({"slot":[10,20,300,40]})", "<ok: null>"},
      {"appshots_report_composer_slot", R"({"slot":{"x":10,"y":20,"width":300,"height":40,"z":1}})", "<ok: null>"},
      {"appshots_report_composer_slot", R"({"slot":[1,2,3]})", "invalid args `slot`…"},
      {"appshots_report_composer_slot", R"({"slot":[1,2,3,4,5]})", "invalid args `slot`…"},
      {"appshots_report_composer_slot", R"({"slot":{"x":10,"y":20,"width":300}})", "invalid args `slot`…"},
      {"appshots_report_composer_slot", R"({"slot":{"x":1,"x":1,"y":20,"width":3,"height":4}})", "invalid args `slot`…"},
      {"appshots_read_image_data_url_by_id", R"({"requestId":"../secret"})", "读取截图失败: …"},
      {"appshots_read_image_data_url_by_id", R"({"requestId":"a/b"})", "读取截图失败: …"},
      {"appshots_read_image_data_url_by_id", R"({"requestId":"appshot-1"})", "读取截图失败: No such file or directory (os error 2)"},
      {"appshots_read_image_data_url", R"({"path":"/etc/passwd"})", "读取截图失败: …"},
      {"appshots_read_image_data_url_by_id", R"({"requestId":"appshot-1\u0000x"})",
       "读取截图失败: request id contained an unexpected NUL byte"},
      {"appshots_read_image_data_url", R"({"path":"appshot-1.png\u0000.txt"})",
       "读取截图失败: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    const std::string got = shell.call(c.command, c.payload);
    if (c.answer.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so dropping 3 leaves exactly the prefix: "读取截图失败: …" is 23
      // bytes, and the answer must start with the first 20.
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 3))) << c.command << c.payload << " -> " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.command << c.payload;
    }
  }
  EXPECT_FALSE(appshots::appshot_hotkey_enabled().load());
  EXPECT_FALSE(appshots::appshot_motion_enabled().load());
  EXPECT_TRUE(appshots::appshot_target_session_new().load());
  // The slot of the accepted calls, still in place after the refused ones that followed.
  EXPECT_EQ(*shell.state->composer_slot(), (appshots::ComposerSlot{10, 20, 300, 40}));
  EXPECT_TRUE(shell.desktop->calls.empty()) << "no capture started by a refused call";
  // These flags are shared by the whole process, so they are put back for the tests that run
  // later. The checks above are EXPECTs, which do not return early, so a failed one still reaches
  // this point.
  appshots::appshot_hotkey_enabled().store(true);
  appshots::appshot_motion_enabled().store(true);
  appshots::appshot_target_session_new().store(false);
}

// Asynchronous: answered from a task with the status after the request; a
// second request in the same run is not asked again.
TEST(AppshotsCommands, RequestHotkeyAccessAsksOnceAndAnswersTheStatus) {
  Shell shell;
  const std::string denied = R"(<ok: {"permissionGranted":false,"tapInstalled":false,"devChannel":false}>)";
  EXPECT_EQ(shell.call("appshots_request_hotkey_access", "{}"), denied);
  EXPECT_EQ(shell.call("appshots_request_hotkey_access", "{}"), denied);
  const auto calls = shell.probes->calls();
  // Both calls give the same answer, so only the probes' log can tell whether the system was asked
  // twice. It is counted by name because other probes may be logged there too.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_listen_event_access"), 1);
}

TEST(AppshotsCommands, SkipSetIsBounded) {
  Shell shell;
  // Ids r0 to r62, which is 63 of them, one below the limit of 64. The doubled braces are fmt's
  // escape for literal ones, giving {"requestId":"r7"} for 7.
  for (int i = 0; i < 63; ++i) shell.call("appshots_skip_motion", fmt::format(R"({{"requestId":"r{}"}})", i));
  shell.call("appshots_skip_motion", R"({"requestId":"r3"})");
  EXPECT_EQ(shell.state->skip_count(), 63u) << "the same id counts once";
  shell.call("appshots_skip_motion", R"({"requestId":"r63"})");
  EXPECT_EQ(shell.state->skip_count(), 64u);
  // The 65th distinct id finds the set full: the 64 older ids are dropped and the new one is kept,
  // hence a count of 1 and not 64.
  shell.call("appshots_skip_motion", R"({"requestId":"r64"})");
  EXPECT_EQ(shell.state->skip_count(), 1u);
  // A count of 1 alone would also fit an old id having stayed; this shows that the newest is the
  // one kept.
  EXPECT_TRUE(shell.state->take_skip("r64"));
}

TEST(AppshotsCommands, TriggersCaptureAndShotsReadBack) {
  Shell shell;
  platform::AppshotWindow w;
  w.pid = 77;
  w.window_id = 3;
  w.width = w.height = 10;
  // There are two layers: the lookup itself succeeded, and it found a window. The empty optional
  // set further down is a lookup that succeeded and found none, which is not the same as a failed
  // lookup.
  shell.desktop->located = std::optional<platform::AppshotWindow>(w);
  EXPECT_EQ(shell.call("appshots_trigger", "{}"), "<ok: null>");
  std::string rid;
  // The command's null carries no request id, so the id is picked out of the emitted
  // `appshots:capture_ready` event while the app's main loop runs. The test stops here on a
  // timeout, since the reads below need the id.
  ASSERT_TRUE(shell.app->run_until(
      [&] {
        for (const auto& call : shell.app->calls("emit")) {
          if (call.args["event"] == "appshots:capture_ready") rid = call.args["payload"]["requestId"];
        }
        return !rid.empty();
      },
      std::chrono::seconds(30)));
  const std::string url = shell.call("appshots_read_image_data_url_by_id", fmt::format(R"({{"requestId":"{}"}})", rid));
  EXPECT_EQ(url, R"(<ok: "data:image/png;base64,iVBORw0KGgo=">)");
  const auto path = shell.home.root() / "data" / "appshots" / (rid + ".png");
  // The inner dump() quotes and escapes the path, which is why its placeholder has no quotes of
  // its own.
  EXPECT_EQ(shell.call("appshots_read_image_data_url", json(fmt::format(R"({{"path":{}}})", nlohmann::json(path.string()).dump())).dump()),
            url);

  // A pid that has no window: "app_closed", with the recorded name.
  auto workspace = std::make_shared<platform::sim::SimWorkspace>();
  // The command is given a pid only; the name in the error message comes from this record, which
  // has to carry the same pid.
  workspace->set_frontmost(platform::RunningApplication{999999, "Mail", std::string("com.apple.mail")});
  record_frontmost_application(*workspace);
  shell.desktop->located = std::optional<platform::AppshotWindow>();
  // Drops the first capture's events, so that index 1 below is the second event of this capture:
  // the start comes first, then the error.
  shell.app->clear_calls();
  EXPECT_EQ(shell.call("appshots_trigger_for_pid", R"({"pid":999999})"), "<ok: null>");
  ASSERT_TRUE(shell.app->run_until([&] { return !shell.app->calls("emit").empty() && shell.app->calls("emit").size() >= 2; },
                                   std::chrono::seconds(30)));
  const auto error = shell.app->calls("emit")[1].args["payload"];
  EXPECT_EQ(error["appName"], "Mail");
  EXPECT_EQ(error["message"], "Mail is no longer open");
}

// A capture still reading its text holds nothing that the next one needs:
// requests from the hotkey and both commands, made while the first waits in
// its text step, each run the whole flow with an image and a text of their
// own, and the first ends in full once its read comes back.
TEST(AppshotsCommands, CapturesMadeWhileOneReadsItsTextRunInFull) {
  Shell shell;
  platform::AppshotWindow w;
  w.pid = 77;
  w.window_id = 3;
  w.width = w.height = 10;
  shell.desktop->located = std::optional<platform::AppshotWindow>(w);
  // One line of 200 letters is short enough to come back uncut and long enough to be taken from
  // accessibility, so each payload can be compared with it exactly.
  shell.desktop->ax_text = std::string(200, 'w');
  // Payloads of the events with this name, in the order they were emitted. The log is read anew at
  // each call, so it can be polled inside run_until.
  auto events = [&](std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& call : shell.app->calls("emit")) {
      if (call.args["event"] == name) out.push_back(call.args["payload"]);
    }
    return out;
  };
  // The first read waits until the test lets it go.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> reads{0};
  shell.desktop->before_ax = [&] {
    // fetch_add returns the value before the addition, so only the first read sees 0 and goes on
    // to wait; later reads pass straight through.
    if (reads.fetch_add(1) != 0) return;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  };
  EXPECT_EQ(shell.call("appshots_trigger", "{}"), "<ok: null>");
  ASSERT_TRUE(shell.app->run_until([&] { return reads.load() == 1; }, std::chrono::seconds(30)));
  // The image was announced although the text step is held. There is exactly one such event now,
  // which is what lets the first capture's id be taken from the front of the list later.
  ASSERT_EQ(events("appshots:image_ready").size(), 1u);

  EXPECT_EQ(shell.call("appshots_trigger_for_pid", R"({"pid":77})"), "<ok: null>");
  // The hotkey's way into a capture, called directly with a context built from the same app and
  // states that the commands use.
  appshots::spawn_appshot_capture(appshot_context(shell.app, *shell.context.states));
  EXPECT_EQ(shell.call("appshots_trigger", "{}"), "<ok: null>");
  // With the gate still closed, these three can only be the later captures.
  ASSERT_TRUE(shell.app->run_until([&] { return events("appshots:capture_ready").size() == 3; },
                                   std::chrono::seconds(30)));
  EXPECT_TRUE(events("appshots:error").empty());
  EXPECT_TRUE(shell.app->run_until([&] { return appshots::appshot_captures_running() == 1; },
                                   std::chrono::seconds(30)))
      << "the first still reads its text";
  {
    // The flag is set under the mutex that the waiting read checks it under; without that, the
    // notification could fall between its check and its sleep and be lost.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(shell.app->run_until([&] { return events("appshots:capture_ready").size() == 4; },
                                   std::chrono::seconds(30)));
  const std::string first = events("appshots:image_ready").front()["requestId"];
  EXPECT_EQ(events("appshots:capture_ready").back()["requestId"], first) << "the first ends last";
  // Sets drop duplicates, so a size of 4 for each means that no two captures shared an id or an
  // image path.
  std::set<std::string> ids, shots;
  for (const auto& e : events("appshots:capture_ready")) {
    ids.insert(e["requestId"].get<std::string>());
    shots.insert(e["screenshotPath"].get<std::string>());
    EXPECT_EQ(e["textSource"], "ax");
    EXPECT_EQ(e["axText"], std::string(200, 'w'));
    EXPECT_TRUE(fs::exists(e["screenshotPath"].get<std::string>()));
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(shots.size(), 4u) << "each its own image";
  EXPECT_EQ(events("appshots:text_ready").size(), 4u);
  // Waits for the captures to finish before the test returns, because the `before_ax` hook refers
  // to this function's local mutex, condition variable and flags.
  EXPECT_TRUE(shell.app->run_until([&] { return appshots::appshot_captures_running() == 0; },
                                   std::chrono::seconds(30)));
}

TEST(AppshotsCommands, LastFrontAppStatus) {
  Shell shell;
  auto workspace = std::make_shared<platform::sim::SimWorkspace>();
  struct Case {
    platform::RunningApplication app;
    std::string answer;
  };
  // The parent process is certainly another program and is running, so its pid counts as alive.
  // This process's own pid would not do, as it is never recorded.
  const int live = static_cast<int>(::getppid());
  // Being closed comes before the Finder rule: a live Finder gets `finder_desktop`, while pid -3
  // with a Finder bundle id gets `app_closed`. Only the live ordinary application is attachable,
  // and its reason is null.
  const std::vector<Case> cases = {
      {{live, "Editor", std::nullopt},
       fmt::format(R"(<ok: {{"pid":{},"bundleId":null,"appName":"Editor","alive":true,"attachable":true,"reasonCode":null}}>)", live)},
      {{999999, "Gone", std::string("org.gone")},
       R"(<ok: {"pid":999999,"bundleId":"org.gone","appName":"Gone","alive":false,"attachable":false,"reasonCode":"app_closed"}>)"},
      {{live, "Finder", std::string("com.apple.finder")},
       fmt::format(R"(<ok: {{"pid":{},"bundleId":"com.apple.finder","appName":"Finder","alive":true,"attachable":false,"reasonCode":"finder_desktop"}}>)", live)},
      {{-3, "Odd", std::string("com.apple.Finder")},
       R"(<ok: {"pid":-3,"bundleId":"com.apple.Finder","appName":"Odd","alive":false,"attachable":false,"reasonCode":"app_closed"}>)"},
  };
  // Each record replaces the one before it, so "Odd" from the last case is what remains for the
  // check after the loop.
  for (const auto& c : cases) {
    workspace->set_frontmost(c.app);
    record_frontmost_application(*workspace);
    EXPECT_EQ(shell.call("appshots_last_front_app", "{}"), c.answer);
  }
  // This program itself never replaces the record.
  workspace->set_frontmost(platform::RunningApplication{static_cast<int>(::getpid()), "Tolvane", std::nullopt});
  record_frontmost_application(*workspace);
  // Had this process been recorded, the answer would carry its name in place of "Odd".
  EXPECT_NE(shell.call("appshots_last_front_app", "{}").find("\"Odd\""), std::string::npos);
}

}  // namespace
}  // namespace wendle
