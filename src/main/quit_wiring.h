#pragma once
// The quit path as the shell's runtime calls it: the operations of the
// run-event handler and the terminate hook, and the start-up of the
// termination-signal thread and the power-off observer.
#include <memory>

#include "core/result.h"
#include "main/router.h"
#include "main/shell_runtime.h"
#include "quit_guard/quit_shell.h"

namespace wendle {

// A quit shell on the runtime's application, services, web-server host and
// managed coordinator. Call once the host is wired.
QuitShellPtr quit_shell_from_runtime(const RuntimePtr& rt);

// The operations for `ShellRuntime::quit`; each builds its quit shell from
// the runtime on first use.
QuitOperations make_quit_operations();

// Registers the `QuitShellSource` of the quit commands: the quit shell of
// `runtime`, built on each use.
void manage_quit_shell_source(StateRegistry& states, std::weak_ptr<ShellRuntime> runtime);

// At start-up, before the event loop runs: the signal thread for SIGINT,
// SIGTERM and SIGHUP, and the power-off observer. Failures are printed; the
// shell starts anyway.
void start_quit_watchers(const RuntimePtr& rt);

}  // namespace wendle
