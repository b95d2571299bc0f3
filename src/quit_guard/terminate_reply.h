#pragma once
// The system's terminate request: answered now, deferred while the quit
// guard decides, or cancelled; a deferred request gets exactly one reply,
// sent on the main thread, and a still pending one is answered before exit.
#include <memory>

#include "platform/terminate_hook.h"
#include "quit_guard/quit_shell.h"

namespace wendle {

// Main thread. A null shell (the setup has not filled the handle slot yet)
// answers terminate now.
platform::TerminateReply decide_terminate_request(const QuitShellPtr& shell);

// Any thread: clears `terminate_reply_pending` and posts the answer to the
// main thread.
void reply_to_terminate_request(const QuitShellPtr& shell, bool terminate);

// The closure the reply runs; refuses to answer off the main thread.
void answer_terminate_on_main_thread(const QuitShell& shell, bool terminate);

// Answers a pending request with true (recorded), then starts the exit
// watchdog with the reason.
void flush_pending_terminate_reply(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                                   QuitReason reason);

}  // namespace wendle
