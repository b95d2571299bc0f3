#pragma once
// What a user's quit means while the web server may still run agent tasks:
// quit at once, stay in the background for armed schedules, or ask. "Stop and
// Quit" and the menu item full_quit first send the quit intent so that the
// server stops its tasks and then itself at end of input. Everything here
// runs off the main thread.
#include <memory>
#include <optional>
#include <string>

#include "quit_guard/guard_answer.h"
#include "quit_guard/quit_shell.h"
#include "quit_guard/quit_texts.h"

namespace wendle {

// Starts the quit guard as the worker "quit-guard"; called only by whoever won
// `quit_in_progress` (the terminate hook with true, the run-event handler
// with false).
void spawn_quit_guard_thread(const QuitShellPtr& shell, std::shared_ptr<QuitCoordinator> coordinator,
                             bool from_terminate_hook);

// The guard thread's body.
void run_quit_guard(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                    bool from_terminate_hook);

// The confirmation dialog's answer: the pressed button's text, none when the
// dialog was closed.
void handle_quit_dialog_result(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                               bool from_terminate_hook, QuitLanguage language, const QuitDialogTexts& buttons,
                               const std::optional<std::string>& pressed);

// POST /api/quit-intent, then completes the quit.
void send_quit_intent(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                      bool from_terminate_hook);

// The menu item full_quit, on a thread of its own: the quit intent without
// the guard's question.
void run_full_quit(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator);

}  // namespace wendle
