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

// A call the router hands to other work: the call moves into it (a task is
// copied, the reply is not).
struct Routed {
  IpcRequest request;
  IpcReply reply;
};

// Runs `work`, which answers the call, on the main thread of the call's
// application (in place when already there; without an application, in
// place). A call the main thread never takes up, its loop having ended, is
// answered so.
void run_on_main_thread(const std::shared_ptr<Routed>& routed, const std::function<void()>& work) {
  const AppHandle& app = routed->request.app;
  if (!app) return work();
  struct Unrun {
    std::shared_ptr<Routed> routed;
    ~Unrun() { (void)routed->reply.reject(std::string(platform::kLoopNotRunningError)); }
  };
  auto unrun = std::make_shared<Unrun>(Unrun{routed});
  auto posted = app->here_or_post([work, unrun] { work(); });
  if (!posted) (void)routed->reply.answer(std::unexpected(std::move(posted.error())));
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
  if (decl->run.kind == RunKind::inline_call && !context.sync_queue) {
    CommandDispatch::run(*decl, request, reply, *context.states);
    return true;
  }
  // The registry and the states go along with the call, so that the work
  // may outlive whoever routed it.
  auto moved = std::make_shared<Routed>(std::exchange(request, IpcRequest{}), std::move(reply));
  auto work = [decl, commands = context.commands, states = context.states, moved] {
    CommandDispatch::run(*decl, moved->request, moved->reply, *states);
  };
  if (decl->run.kind == RunKind::main_thread) {
    // Handed over from the queue, the call reaches the main thread after the
    // answers of the calls before it and ahead of the later ones; nothing
    // waits for it, and it answers from the main thread.
    auto to_main = [moved, work = std::move(work)] { run_on_main_thread(moved, work); };
    if (!context.sync_queue) {
      to_main();
      return true;
    }
    (void)context.sync_queue->submit(core::SerialTask{
        decl->name, std::move(to_main), [moved](const std::string& error) { moved->reply.reject(error); }});
  } else if (decl->run.kind == RunKind::inline_call) {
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
