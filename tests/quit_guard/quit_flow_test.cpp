// The quit guard's decision against the web server's answer, the quit
// dialog's answers, the terminate hook's replies and background-resident mode.
#include <gtest/gtest.h>

#include "quit_guard/background_resident.h"
#include "quit_guard/quit_guard.h"
#include "quit_guard/terminate_reply.h"
#include "tests/quit_guard/support.h"

namespace {

using namespace wendle;
using namespace std::chrono_literals;
using qsupport::QuitEndpoints;
using qsupport::QuitEnv;

// The state is dereferenced unchecked, so the label must name a window the simulated app knows.
bool minimised(QuitEnv& env, const char* label) { return env.app->window_state(label)->minimised; }

// Exit requests that reached the simulated event loop.
std::size_t exit_requests(QuitEnv& env) {
  // Drained first, so that an exit request still queued by the code under test reaches the handler
  // before the loop is looked at.
  env.app->drain();
  // The loop's end is a yes or no, so the result is 0 or 1: two requests would still count as 1.
  return env.app->loop_ended() ? 1 : 0;
}

// Lets an exit request through as the run-event handler does.
void start_loop(QuitEnv& env) {
  // The handler holds its own copy of the coordinator handle, not a reference to the test's
  // environment.
  env.app->start([c = env.coordinator](platform::RunEvent& event) {
    if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
      // The exchange stands first so that it runs even when another flag would let the request
      // through: a pass is used up by the first exit request that meets it. The three other flags
      // are only read and keep letting requests through.
      const bool allowed = c->allow_next_quit.exchange(false) || c->power_off || c->signal_exit || c->update_shutdown;
      if (!allowed) request->prevent();
    }
  });
}

// How a run of the guard can end: an exit request gets through, the windows are minimised and the
// program stays, or the decision waits for the user.
enum class Outcome { Quit, Background, Dialog };

// Each row sets up the server's answer and the shell's state, runs the guard once and checks the
// three things it can leave behind: the request to the server, the line on standard error, and the
// outcome with its flags.
TEST(QuitGuard, DecisionTable) {
  struct Case {
    const char* name;
    int status;
    // Either an object with named fields or an array with the same values in order: [1,4,"en"]
    // reads as one active run, four armed schedules and English, so that row expects the
    // running-with-schedules text.
    const char* body;
    bool token;
    bool trusted;
    bool power_off;
    Outcome outcome;
    std::string title;    // of the dialog
    // Compared as a prefix. Rows ending in a blank line also pin the end of the sentence: "Tasks
    // are currently running.\n\n" does not match the text that goes on with ", and there are
    // scheduled tasks".
    std::string message;  // lead sentence of the dialog
    // Empty means that nothing at all may be said, not that the line goes unchecked.
    std::string line;     // said on standard error
    // When false, no endpoint is opened on the port, which gives the unreachable row its failure.
    // The default lets the other rows leave it out.
    bool listening = true;
  } cases[] = {
      {"no tasks", 200, R"({"activeRuns":0,"armedSchedules":0,"language":"en"})", true, true, false, Outcome::Quit, "",
       "", ""},
      {"no tasks, no language", 200, R"({"activeRuns":0,"armedSchedules":0})", true, true, false, Outcome::Quit, "", "",
       "quit-guard: missing language; falling back to zh"},
      {"schedules only", 200, R"({"activeRuns":0,"armedSchedules":3,"language":"en"})", true, true, false,
       Outcome::Background, "", "", ""},
      {"running, English", 200, R"({"activeRuns":2,"armedSchedules":0,"language":"en"})", true, true, false,
       Outcome::Dialog, "Quit Tolvane?", "Tasks are currently running.\n\n", ""},
      {"running with schedules, English", 200, R"([1,4,"en"])", true, true, false, Outcome::Dialog, "Quit Tolvane?",
       "Tasks are currently running, and there are scheduled tasks.\n\n", ""},
      {"running, Chinese", 200, R"({"activeRuns":2,"armedSchedules":1,"language":"zh"})", true, true, false,
       Outcome::Dialog, "确定要退出 Tolvane 吗？", "有任务正在运行，也有定时任务。\n\n", ""},
      {"running, unknown language", 200, R"({"activeRuns":2,"armedSchedules":0,"language":"fr"})", true, true, false,
       Outcome::Dialog, "确定要退出 Tolvane 吗？", "有任务正在运行。\n\n",
       R"(quit-guard: invalid language "fr"; falling back to zh)"},
      {"language null", 200, R"({"activeRuns":0,"armedSchedules":0,"language":null})", true, true, false,
       Outcome::Dialog, "确定要退出 Tolvane 吗？", "无法确认是否有任务在运行。\n\n",
       "quit-guard: unknown outcome (invalid language type); falling back to zh"},
      {"server error", 500, R"({})", true, true, false, Outcome::Dialog, "确定要退出 Tolvane 吗？",
       "无法确认是否有任务在运行。", "quit-guard: unknown outcome (non-200 status 500); falling back to zh"},
      {"bad answer", 200, R"({"activeRuns":-1,"armedSchedules":0})", true, true, false, Outcome::Dialog,
       "确定要退出 Tolvane 吗？", "无法确认是否有任务在运行。",
       "quit-guard: unknown outcome (invalid response: invalid value: integer `-1`, expected u64); falling back to zh"},
      {"no token", 200, R"({"activeRuns":0,"armedSchedules":0,"language":"en"})", false, true, false, Outcome::Dialog,
       "确定要退出 Tolvane 吗？", "无法确认是否有任务在运行。",
       "quit-guard: unknown outcome (missing auth token); falling back to zh"},
      {"unverified server", 200, R"({"activeRuns":0,"armedSchedules":0,"language":"en"})", true, false, false,
       Outcome::Dialog, "确定要退出 Tolvane 吗？", "无法确认是否有任务在运行。",
       "quit-guard: unknown outcome (web server not verified); falling back to zh"},
      {"power-off while running", 200, R"({"activeRuns":2,"armedSchedules":0,"language":"en"})", true, true, true,
       Outcome::Quit, "", "", ""},
      {"unreachable", 200, "", true, true, false, Outcome::Dialog, "确定要退出 Tolvane 吗？", "无法确认是否有任务在运行。",
       "quit-guard: unknown outcome (host unreachable); falling back to zh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, so flags, open dialogs and recorded lines do not carry over.
    QuitEnv env;
    // Declared after the environment, so it is destroyed before it; it stays empty for the row
    // without a server.
    std::optional<QuitEndpoints> server;
    if (c.listening) {
      server.emplace(env.web_env.port);
      server->answer_guard(c.status, c.body);
    }
    if (c.token) env.write_token();
    env.trusted = c.trusted;
    env.coordinator->power_off = c.power_off;
    env.coordinator->quit_in_progress = true;  // won by the caller
    // The handler has to be in place before the guard runs, because an exit request is judged
    // there against the pass.
    start_loop(env);

    // The checks below follow without waiting, so the guard must have decided by the time it
    // returns. The last argument says that no terminate request from the system waits for a reply.
    run_quit_guard(env.shell, env.coordinator, false);

    auto auths = server ? server->authorizations() : std::vector<std::string>{};
    // Power-off is left out of this condition on purpose of the table: that row still expects one
    // question to the server, although its two active runs then do not hold up the quit.
    if (c.token && c.trusted && c.listening) {
      ASSERT_EQ(auths.size(), 1u) << "one question";
      EXPECT_EQ(auths[0], std::string("Bearer ") + qsupport::kToken);
    } else {
      EXPECT_TRUE(auths.empty()) << "no request goes out without a token for a proven server";
    }
    if (c.line.empty()) {
      EXPECT_TRUE(env.rec->snapshot_lines().empty());
    } else {
      // The whole list is compared, so a second line would fail the row as well as a wrong one.
      EXPECT_EQ(env.rec->snapshot_lines(), std::vector<std::string>{c.line});
    }
    const auto dialogs = env.sim.dialogs->open_dialogs();
    switch (c.outcome) {
      case Outcome::Quit:
        EXPECT_TRUE(dialogs.empty());
        // Comes before the look at the pass: draining lets the request reach the handler, which
        // takes the pass.
        EXPECT_EQ(exit_requests(env), 1u);
        EXPECT_FALSE(env.coordinator->quit_in_progress);
        EXPECT_FALSE(env.coordinator->allow_next_quit) << "the pass was used by the exit request";
        break;
      case Outcome::Background:
        EXPECT_TRUE(dialogs.empty());
        EXPECT_EQ(exit_requests(env), 0u);
        EXPECT_FALSE(env.coordinator->quit_in_progress);
        // Both windows have to go down; the program itself keeps running, as the missing exit
        // request above shows.
        EXPECT_TRUE(minimised(env, "main"));
        EXPECT_TRUE(minimised(env, "pip"));
        break;
      case Outcome::Dialog:
        // Fatal on a mismatch, since the checks below index the first dialog.
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, c.title);
        EXPECT_TRUE(dialogs[0].message.starts_with(c.message)) << dialogs[0].message;
        EXPECT_EQ(dialogs[0].kind, platform::MessageKind::Warning);
        EXPECT_EQ(dialogs[0].parent_window, std::optional<std::string>("main"));
        EXPECT_TRUE(env.coordinator->quit_in_progress) << "until the answer";
        EXPECT_EQ(exit_requests(env), 0u);
        break;
    }
  }
}

// Checks the full texts first, then a dialog without a parent window, then the answers that give
// the quit back.
TEST(QuitGuard, DialogTextsAndAnswers) {
  const auto en = quit_dialog_texts(QuitLanguage::English);
  const auto zh = quit_dialog_texts(QuitLanguage::Chinese);
  // The body is the lead sentence followed by one paragraph for each of the two choices that are
  // not cancel, parted by blank lines.
  EXPECT_EQ(quit_dialog_message(QuitDialogMessage::Running, QuitLanguage::English),
            "Tasks are currently running.\n\nKeep Running in Background: Close the window; tasks and scheduled tasks "
            "will continue running\n\nStop and Quit: Stop all tasks (including scheduled tasks) and quit");
  EXPECT_EQ(quit_dialog_message(QuitDialogMessage::UnableToConfirm, QuitLanguage::Chinese),
            "无法确认是否有任务在运行。\n\n后台继续：关闭窗口，任务和定时任务照常运行\n\n停止并退出：停止全部任务（含定时任务）并退出");

  // Without window "main" the dialog stands alone.
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  server.answer_guard(200, R"({"activeRuns":1,"armedSchedules":0,"language":"en"})");
  env.write_token();
  // Destroyed before the guard runs, so the guard finds no parent when it opens the dialog.
  ASSERT_TRUE(env.app->window("main")->destroy());
  env.coordinator->quit_in_progress = true;
  run_quit_guard(env.shell, env.coordinator, false);
  auto dialogs = env.sim.dialogs->open_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].parent_window, std::nullopt);
  // The button roles matter: keeping the tasks running is the affirmative choice and stopping them
  // the negative one.
  EXPECT_EQ(dialogs[0].affirmative, en.keep_running);
  EXPECT_EQ(dialogs[0].negative, en.stop_and_quit);
  EXPECT_EQ(dialogs[0].cancel, en.cancel);
  EXPECT_TRUE(env.rec->said("quit guard: main window missing; quit dialog falls back to a system alert"));

  // Cancel, a closed dialog, or another text: the quit is given back.
  for (auto answer : {std::optional<std::string>(en.cancel), std::optional<std::string>(), std::optional<std::string>(zh.keep_running)}) {
    // Set again in each round, because the answer before has cleared it.
    env.coordinator->quit_in_progress = true;
    // Called directly with an answer, while the dialog opened above stays open. Answers are
    // matched by the button's text in the language shown: the Chinese keep-running label against
    // the English texts fits no button and so counts as a cancel.
    handle_quit_dialog_result(env.shell, env.coordinator, false, QuitLanguage::English, en, answer);
    EXPECT_FALSE(env.coordinator->quit_in_progress);
    EXPECT_FALSE(env.coordinator->allow_next_quit);
  }
  EXPECT_TRUE(env.sim.terminate_hook->replies().empty()) << "no terminate request to answer";
  // None of the three answers may send the server an intent.
  EXPECT_TRUE(server.intents().empty());
}

// Guards against an ownership cycle: the shell owns the dialogs, and the dialogs own the callback
// for the answer, so a callback owning the shell would keep it from ever being destroyed.
TEST(QuitGuard, AnOpenDialogDoesNotKeepTheShellAlive) {
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  server.answer_guard(200, R"({"activeRuns":1,"armedSchedules":0,"language":"en"})");
  env.write_token();
  env.coordinator->quit_in_progress = true;
  run_quit_guard(env.shell, env.coordinator, false);
  ASSERT_EQ(env.sim.dialogs->open_dialogs().size(), 1u);

  // The shell's own dialogs hold the pending answer; dropping the shell must
  // still end it.
  std::weak_ptr<wendle::QuitShell> weak = env.shell;
  env.shell.reset();
  // Expired while the dialog is still open, so the pending answer holds no owning reference.
  EXPECT_TRUE(weak.expired());
  // A late answer then changes nothing.
  ASSERT_TRUE(env.sim.dialogs->press(quit_dialog_texts(QuitLanguage::English).stop_and_quit));
  // Stop and quit was pressed, yet with the shell gone there is neither an intent to the server
  // nor an exit.
  EXPECT_TRUE(server.intents().empty());
  EXPECT_TRUE(env.rec->snapshot_exits().empty());
}

// Walks one terminate request from Later to its reply, with further requests made in between. The
// steps build on each other: the dialog opened by the first request is what makes the second one
// Cancel.
TEST(TerminateHook, RepliesWhileTheQuitFlowRuns) {
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  server.answer_guard(200, R"({"activeRuns":2,"armedSchedules":0,"language":"zh"})");
  env.write_token();
  start_loop(env);
  auto decide = [&] { return decide_terminate_request(env.shell); };

  EXPECT_EQ(decide_terminate_request(nullptr), platform::TerminateReply::Now) << "before the handle slot is filled";

  env.coordinator->allow_next_quit = true;
  EXPECT_EQ(decide(), platform::TerminateReply::Now);
  // One pass answers one request, so the next call has to go through the guard.
  EXPECT_FALSE(env.coordinator->allow_next_quit) << "used up";

  // Later puts the system's quit on hold; the decision comes afterwards and owes it a reply, which
  // the pending flag records.
  ASSERT_EQ(decide(), platform::TerminateReply::Later);
  EXPECT_TRUE(env.coordinator->terminate_reply_pending);
  auto dialog = env.dialog_shown(10s);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "确定要退出 Tolvane 吗？");
  EXPECT_TRUE(dialog->message.starts_with("有任务正在运行。"));

  // The first request still holds the quit in progress, so no second flow or dialog starts.
  EXPECT_EQ(decide(), platform::TerminateReply::Cancel) << "a second request while the dialog is open";
  env.coordinator->power_off = true;
  EXPECT_EQ(decide(), platform::TerminateReply::Now) << "power-off passes even during a quit flow";
  // Taken back so that closing the dialog ends an ordinary quit, which has to be refused.
  env.coordinator->power_off = false;

  ASSERT_TRUE(env.sim.dialogs->close());
  ASSERT_TRUE(wsupport::eventually([&] { return !env.coordinator->quit_in_progress.load(); }));
  // The reply is delivered on the main thread, which is this one, so the loop has to be run for it
  // to arrive.
  ASSERT_TRUE(env.app->run_until([&] { return !env.sim.terminate_hook->replies().empty(); }, 10s));
  EXPECT_EQ(env.sim.terminate_hook->replies(), std::vector<bool>{false}) << "the system's quit is cancelled";
  EXPECT_FALSE(env.coordinator->terminate_reply_pending);
  // One question in total: the repeated request and the power-off one were answered from the flags
  // alone.
  EXPECT_EQ(server.authorizations().size(), 1u);
}

// Covers the two ways a pending request is answered true, by the guard's own decision and by the
// flush at the loop's exit, then the thread rule for replies.
TEST(TerminateHook, QuitNowAndFlush) {
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  env.write_token();
  start_loop(env);

  // Nothing runs: the pending request is answered true and the watchdog runs.
  ASSERT_EQ(decide_terminate_request(env.shell), platform::TerminateReply::Later);
  ASSERT_TRUE(env.app->run_until([&] { return !env.sim.terminate_hook->replies().empty(); }, 10s));
  EXPECT_EQ(env.sim.terminate_hook->replies(), std::vector<bool>{true});
  EXPECT_TRUE(env.coordinator->watchdog_started);
  // Unlike in the decision table, no exit request has reached the handler yet, so the pass is
  // still there.
  EXPECT_TRUE(env.coordinator->allow_next_quit) << "for the exit request that follows";
  EXPECT_FALSE(env.coordinator->quit_in_progress);
  // The reply went out the regular way, so there was nothing left to flush.
  EXPECT_TRUE(env.events("desktop-shell-terminate-reply-flushed").empty());

  // A request still pending at the event loop's exit is flushed once.
  env.coordinator->terminate_reply_pending = true;
  flush_pending_terminate_reply(env.shell, env.coordinator, QuitReason::ExitRequested);
  // The first call has cleared the pending flag, so this one finds nothing to answer: one event
  // and one more reply in all.
  flush_pending_terminate_reply(env.shell, env.coordinator, QuitReason::ExitRequested);
  auto flushed = env.events("desktop-shell-terminate-reply-flushed");
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["level"], "warn");
  EXPECT_EQ(flushed[0]["message"], "pending macOS terminate request replied true before exit: reason=exit_requested");
  ASSERT_TRUE(env.app->run_until([&] { return env.sim.terminate_hook->replies().size() == 2; }, 10s));
  EXPECT_EQ(env.sim.terminate_hook->replies(), (std::vector<bool>{true, true}));

  // The reply is sent on the main thread only.
  answer_terminate_on_main_thread(*env.shell, true);  // this test thread is the main thread
  // Joined before the checks, so the refused call is over when the replies are counted: two from
  // above plus the one from this thread make 3.
  std::thread([&] { answer_terminate_on_main_thread(*env.shell, false); }).join();
  EXPECT_EQ(env.sim.terminate_hook->replies().size(), 3u);
  EXPECT_TRUE(env.rec->said("quit guard: failed to acquire macOS main-thread marker"));
}

// The marker file in the data folder is what makes the hint appear once: the test switches without
// it, with it, and again after removing it.
TEST(BackgroundResident, HintOnceWithItsMarker) {
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  // No active runs but one armed schedule, the case that goes to the background without a dialog.
  server.answer_guard(200, R"({"activeRuns":0,"armedSchedules":1,"language":"en"})");
  env.write_token();
  start_loop(env);
  const fs::path marker = env.web_env.data / "background-hint-shown";

  // First switch, from the terminate hook: the hint in the answer's language,
  // the marker, and the system's quit cancelled.
  ASSERT_EQ(decide_terminate_request(env.shell), platform::TerminateReply::Later);
  ASSERT_TRUE(env.app->run_until([&] { return !env.sim.terminate_hook->replies().empty(); }, 10s));
  // False, because the program has to stay alive for its schedules.
  EXPECT_EQ(env.sim.terminate_hook->replies(), std::vector<bool>{false});
  EXPECT_FALSE(env.coordinator->quit_in_progress);
  auto posted = env.sim.notifications->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Tolvane");
  EXPECT_EQ(posted[0].body,
            "Tolvane keeps running in the background so your scheduled tasks run. To quit completely, use the menu "
            "bar icon → Quit Completely.");
  EXPECT_TRUE(posted[0].user_info.empty());
  EXPECT_EQ(wsupport::read_file(marker), "shown\n");
  EXPECT_EQ(env.events("background-resident").size(), 1u);
  EXPECT_EQ(env.events("background-hint-posted").size(), 1u);

  // Second switch, in Chinese: no notification.
  env.coordinator->quit_in_progress = true;
  // Enters the mode directly, without asking the server, so the language comes from the argument.
  enter_background_resident(env.shell, env.coordinator, false, QuitLanguage::Chinese);
  EXPECT_EQ(env.sim.notifications->posted().size(), 1u);
  auto shown = env.events("background-hint-shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["message"], "background-resident: hint already shown");
  EXPECT_EQ(env.sim.terminate_hook->replies().size(), 1u) << "not from the hook: nothing to cancel";

  // A fresh data folder in Chinese.
  fs::remove(marker);
  enter_background_resident(env.shell, env.coordinator, false, QuitLanguage::Chinese);
  // With the marker gone the hint is posted again, which brings the count from 1 to 2.
  ASSERT_EQ(env.sim.notifications->posted().size(), 2u);
  EXPECT_EQ(env.sim.notifications->posted()[1].body,
            "Tolvane 会在后台继续运行，以便执行定时任务。如需完全退出，请点击菜单栏图标 → 完全退出。");
}

// Makes the notification and one window's minimising fail in the same switch, to show that neither
// stops the remaining steps.
TEST(BackgroundResident, FailuresAreRecordedAndTheQuitStillCancelled) {
  QuitEnv env;
  const fs::path marker = env.web_env.data / "background-hint-shown";

  // Outside an application bundle the service refuses; no marker.
  env.shell->web->hooks.executable_path = []() -> std::optional<fs::path> { return fs::path("/usr/bin/keelwork-wendle"); };
  // Only this window fails; the main window must still be minimised.
  env.app->fail_operation("minimise", "pip", "no native window");
  env.coordinator->quit_in_progress = true;
  enter_background_resident(env.shell, env.coordinator, false, QuitLanguage::English);
  auto not_recorded = env.events("background-hint-not-recorded");
  ASSERT_EQ(not_recorded.size(), 1u);
  EXPECT_EQ(not_recorded[0]["message"],
            "background-resident: hint not recorded: UNUserNotificationCenter is reserved for macOS app bundles");
  auto min_failed = env.events("background-window-minimize-failed");
  ASSERT_EQ(min_failed.size(), 1u);
  EXPECT_EQ(min_failed[0]["message"], "background-resident: window minimize failed: no native window");
  EXPECT_TRUE(minimised(env, "main"));
  // The marker stands for a hint that was posted, so after a refusal it must be absent; otherwise
  // the next switch would skip a hint never shown.
  EXPECT_FALSE(fs::exists(marker));
  // Given back despite both failures; left set, it would make later terminate requests come back
  // as Cancel.
  EXPECT_FALSE(env.coordinator->quit_in_progress);

}

}  // namespace
