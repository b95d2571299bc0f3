#pragma once
// The command router: the shell's single entry for the IPC commands that the
// pages call. It only dispatches: it finds the command's declaration by name,
// applies the declaration's window rule, looks up the states it declared, and
// runs it as declared (inside the call, on a named serial queue, or as a task
// of the async run time). What a command reads and does is its subsystem's
// declaration.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/serial_worker.h"
#include "platform/commands/command_decl.h"
#include "platform/commands/command_registry.h"
#include "platform/commands/state_registry.h"

namespace core {
class AsyncRuntime;
}

namespace wendle {

// What the router works with; shared so that a task can outlive the call.
struct RouterContext {
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<const CommandRegistry> commands;
  core::AsyncRuntime* runtime = nullptr;  // null: the shell's own run time
  // Where the inline commands run in the program: one queue, in call order
  // and one at a time as they would on the main thread, without holding it.
  // None: they run inside the router call.
  std::shared_ptr<core::SerialWorker> sync_queue;
};

// The one queue of the inline commands, "shell-commands". A command that
// runs past the limit is reported once on standard error, and the calls
// behind it are answered with `sync_command_overdue_error` instead of
// waiting, until it ends.
inline constexpr std::chrono::seconds kSyncCommandLimit{30};
std::shared_ptr<core::SerialWorker> make_sync_command_queue(std::shared_ptr<core::Clock> clock = nullptr,
                                                            core::Workers& owner = core::workers());

// Routes one call. Answers true when the name is a command: the request and
// its reply are then taken over and answered by the router or by the
// command's task. Answers false, leaving both untouched and the call
// unanswered, for any other name.
bool route_shell_command(IpcRequest& request, IpcReply& reply, const RouterContext& context);

// The answer to a name no declaration has: "plugin {} not found" for a
// "plugin:" name of a module none declares, else "Command {} not found".
std::string unknown_command_error(const CommandRegistry& commands, std::string_view name);

// The shell's invoke handler: routes the call and answers an unknown name
// with `unknown_command_error`.
void invoke_shell_command(IpcRequest request, IpcReply reply, const RouterContext& context);

// Text of the answer to a call queued behind an overdue command.
std::string sync_command_overdue_error(std::string_view running);

}  // namespace wendle
