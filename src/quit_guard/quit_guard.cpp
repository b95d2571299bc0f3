/*
 * Decides what a quit does and carries it through. The guard worker asks the web server for its
 * counts, then quits, goes to the background or shows a dialog, whose answer comes back through
 * handle_quit_dialog_result. The paths that settle the quit clear quit_in_progress, here or in
 * enter_background_resident, so that a later quit can begin. When the system's terminate request
 * started the quit, that request needs a reply too.
 */
#include "quit_guard/quit_guard.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "core/workers.h"
#include "quit_guard/background_resident.h"
#include "quit_guard/exit_watchdog.h"
#include "quit_guard/stop_sequence.h"
#include "quit_guard/terminate_reply.h"

namespace wendle {

namespace {

constexpr std::string_view kMainWindow = "main";

// With one of these flags set, the guard skips both the dialog and the background stay, whatever
// the counts say.
bool forced(const QuitCoordinator& c) {
  return c.power_off.load(std::memory_order_acquire) || c.signal_exit.load(std::memory_order_acquire) ||
         c.update_shutdown.load(std::memory_order_acquire);
}

void quit_now(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c, bool from_terminate_hook) {
  // The allowance is stored before the progress flag is cleared, so a thread that reads the
  // cleared flag with acquire also sees the allowance.
  c->allow_next_quit.store(true, std::memory_order_release);
  c->quit_in_progress.store(false, std::memory_order_release);
  if (from_terminate_hook) {
    // The watchdog starts before the reply because the system may go on to end the application
    // once it is told yes.
    spawn_exit_watchdog(shell, c, QuitReason::MacTerminatePending);
    reply_to_terminate_request(shell, true);
    return;
  }
  request_shell_exit(shell);
}

// The system waits for an answer to its terminate request, so a cancelled quit must send an
// explicit no; a quit begun elsewhere has no such request to answer here.
void cancel_quit(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c, bool from_terminate_hook) {
  c->quit_in_progress.store(false, std::memory_order_release);
  if (from_terminate_hook) reply_to_terminate_request(shell, false);
}

void show_quit_dialog(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c, bool from_terminate_hook,
                      QuitLanguage language, QuitDialogMessage message) {
  platform::MessageDialog dialog;
  auto texts = quit_dialog_texts(language);
  if (auto main = shell->app ? shell->app->window(kMainWindow) : nullptr) {
    (void)main->unminimise();
    (void)main->show();
    (void)main->focus();
    dialog.parent_window = std::string(kMainWindow);
  } else {
    shell->say("quit guard: main window missing; quit dialog falls back to a system alert");
  }
  dialog.title = texts.title;
  dialog.message = quit_dialog_message(message, language);
  dialog.kind = platform::MessageKind::Warning;
  dialog.affirmative = texts.keep_running;
  dialog.negative = texts.stop_and_quit;
  dialog.cancel = texts.cancel;
  if (!shell->dialogs) {
    // Nobody can answer: the quit stays where it was before.
    cancel_quit(shell, c, from_terminate_hook);
    return;
  }
  // The dialogs belong to the shell: a strong reference in the pending answer
  // would keep the shell alive through its own dialog for ever.
  shell->dialogs->show_message(std::move(dialog), [weak = std::weak_ptr<QuitShell>(shell), c, from_terminate_hook,
                                                   language, texts](std::optional<std::string> pressed) {
    // If the shell has gone by the time a button is pressed, the answer is dropped.
    if (auto strong = weak.lock()) handle_quit_dialog_result(strong, c, from_terminate_hook, language, texts, pressed);
  });
}

}  // namespace

void spawn_quit_guard_thread(const QuitShellPtr& shell, std::shared_ptr<QuitCoordinator> coordinator,
                             bool from_terminate_hook) {
  auto started = core::workers().start("quit-guard", [shell, coordinator, from_terminate_hook] {
    run_quit_guard(shell, coordinator, from_terminate_hook);
  });
  if (!started) {
    // Without a guard nothing decides: give the quit back instead of leaving
    // it pending for ever.
    shell->say(fmt::format("quit guard: failed to spawn thread: {}", started.error()));
    cancel_quit(shell, coordinator, from_terminate_hook);
  }
}

void run_quit_guard(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c, bool from_terminate_hook) {
  auto answer = query_quit_guard(*shell);
  if (!answer) shell->say(fmt::format("quit-guard: unknown outcome ({}); falling back to zh", answer.error()));

  // Checked after the query, which can take up to 2 s: a power-off or signal flagged meanwhile
  // still wins over the dialog.
  if (forced(*c)) {
    quit_now(shell, c, from_terminate_hook);
    return;
  }
  if (!answer) {
    show_quit_dialog(shell, c, from_terminate_hook, QuitLanguage::Chinese, QuitDialogMessage::UnableToConfirm);
    return;
  }
  // With 0 runs and 3 schedules the shell stays in the background without asking; with 2 runs a
  // dialog appears, and the schedules only change its wording.
  if (answer->active_runs == 0 && answer->armed_schedules == 0) {
    quit_now(shell, c, from_terminate_hook);
  } else if (answer->active_runs == 0) {
    enter_background_resident(shell, c, from_terminate_hook, answer->language);
  } else {
    show_quit_dialog(shell, c, from_terminate_hook, answer->language,
                     answer->armed_schedules == 0 ? QuitDialogMessage::Running
                                                  : QuitDialogMessage::RunningWithSchedules);
  }
}

void handle_quit_dialog_result(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c,
                               bool from_terminate_hook, QuitLanguage language, const QuitDialogTexts& buttons,
                               const std::optional<std::string>& pressed) {
  // Buttons are told apart by their text, so these must be the same texts the dialog was shown
  // with. Closing the dialog, or a text that matches neither button, cancels the quit.
  if (pressed && *pressed == buttons.keep_running) {
    enter_background_resident(shell, c, from_terminate_hook, language);
  } else if (pressed && *pressed == buttons.stop_and_quit) {
    send_quit_intent(shell, c, from_terminate_hook);
  } else {
    cancel_quit(shell, c, from_terminate_hook);
  }
}

void send_quit_intent(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c, bool from_terminate_hook) {
  auto landed = post_quit_intent(*shell);
  if (!landed) {
    shell->say(landed.error().text());
  } else if (*landed) {
    // Stored before the watchdog is started below, this gives the exit 70 s instead of 8, time for
    // the server to stop its tasks.
    c->stop_intent_landed.store(true, std::memory_order_release);
    if (shell->app) {
      for (const auto& label : shell->app->window_labels()) {
        if (auto window = shell->app->window(label)) (void)window->hide();
      }
    }
  } else {
    shell->say("quit-intent: request failed; continuing exit (stop)");
  }

  // Reached on failure as well: an intent that did not land does not hold up the quit.
  c->allow_next_quit.store(true, std::memory_order_release);
  c->quit_in_progress.store(false, std::memory_order_release);

  if (from_terminate_hook) {
    // The clean-up can take time, so the watchdog must already be running; the yes goes last
    // because the process may end soon after it.
    spawn_exit_watchdog(shell, c, QuitReason::MacTerminatePending);
    cleanup_web_server_on_exit(*shell);
    reply_to_terminate_request(shell, true);
    return;
  }
  flush_pending_terminate_reply(shell, c, QuitReason::FullQuit);
  request_shell_exit(shell);
}

void run_full_quit(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator) {
  send_quit_intent(shell, coordinator, false);
}

}  // namespace wendle
