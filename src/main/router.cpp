#include "main/router.h"

#include "main/async_runtime.h"

namespace wendle {

// ---------------------------------------------------------------- texts

std::string sync_command_overdue_error(std::string_view running) {
  return fmt::format("command {} has been running for over {} s; call not run", running, kSyncCommandLimit.count());
}

namespace {

std::string unmanaged_state_error(std::string_view command) {
  return fmt::format("no state is managed for parameter `state` of command `{}`", command);
}

std::string not_window_error(std::string_view command) {
  return fmt::format("command {} was called from a web view that is not a window's web view", command);
}

}  // namespace

// ---------------------------------------------------------------- running

std::shared_ptr<core::SerialWorker> make_sync_command_queue(std::shared_ptr<core::Clock> clock, core::Workers& owner) {
  core::SerialWatchdog watchdog;
  watchdog.limit = kSyncCommandLimit;
  watchdog.clock = std::move(clock);
  watchdog.report_text = [](std::string_view running) {
    return fmt::format("command {} has been running for over {} s; the calls behind it are refused until it ends",
                       running, kSyncCommandLimit.count());
  };
  watchdog.refusal_text = [](std::string_view running) { return sync_command_overdue_error(running); };
  return std::make_shared<core::SerialWorker>("shell-commands", std::move(watchdog), owner);
}

class CommandDispatch {
 public:
  // The window first, then the states, then the command's own arguments and
  // handler; the first failure answers the call.
  static void run(const CommandDecl& decl, const IpcRequest& request, IpcReply& reply, const StateRegistry& states) {
    CommandCall args(decl.name, request, states);
    args.args_name_ = decl.args_name;
    args.arguments_ = decl.arguments;
    if (decl.only_window) {
      if (request.window_label.empty()) return (void)reply.reject(not_window_error(decl.name));
      args.only_window_ = decl.only_window;
      args.refusal_ = decl.refusal;
    }
    for (StateKey key : decl.states) {
      auto value = states.find(key);
      if (!value) return (void)reply.reject(unmanaged_state_error(decl.name));
      args.found_.emplace_back(key, std::move(value));
    }
    try {
      decl.body(args, request.payload, reply);
    } catch (...) {
      reply.reject(core::describe_task_failure(std::current_exception()));
    }
  }
};

bool route_shell_command(IpcRequest& request, IpcReply& reply, const RouterContext& context) {
  const CommandDecl* decl = context.commands->find(request.command);
  if (decl == nullptr) return false;
  // A main-thread command keeps the inline commands' call order: its body
  // hands its step to the main thread.
  const bool in_order = decl->run.kind == RunKind::inline_call || decl->run.kind == RunKind::main_thread;
  if (in_order && !context.sync_queue) {
    CommandDispatch::run(*decl, request, reply, *context.states);
    return true;
  }
  // The call moves into the work (a task is copied, the reply is not); the
  // registry and the states go along, so that the work may outlive whoever
  // routed it.
  struct Routed {
    IpcRequest request;
    IpcReply reply;
  };
  auto moved = std::make_shared<Routed>(std::exchange(request, IpcRequest{}), std::move(reply));
  auto work = [decl, commands = context.commands, states = context.states, moved] {
    CommandDispatch::run(*decl, moved->request, moved->reply, *states);
  };
  if (in_order) {
    // A queue that is stopping drops the work, which answers the call; one
    // held by an overdue command answers it with the watchdog's text.
    (void)context.sync_queue->submit(core::SerialTask{
        decl->name, std::move(work), [moved](const std::string& error) { moved->reply.reject(error); }});
  } else if (decl->run.kind == RunKind::serial_queue) {
    (void)context.commands->queue(decl->run.queue).submit(std::move(work));
  } else {
    core::AsyncRuntime& runtime = context.runtime ? *context.runtime : shell_async_runtime();
    (void)runtime.spawn(std::move(work));
  }
  return true;
}

std::string unknown_command_error(const CommandRegistry& commands, std::string_view name) {
  constexpr std::string_view kPlugin = "plugin:";
  if (name.starts_with(kPlugin)) {
    const std::string_view rest = name.substr(kPlugin.size());
    const std::string_view module = rest.substr(0, rest.find('|'));
    if (!commands.declares_module(module)) return plugin_not_found_error(module);
  }
  return command_not_found_error(name);
}

void invoke_shell_command(IpcRequest request, IpcReply reply, const RouterContext& context) {
  if (!route_shell_command(request, reply, context)) {
    reply.reject(unknown_command_error(*context.commands, request.command));
  }
}

}  // namespace wendle
