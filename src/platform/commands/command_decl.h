#pragma once
// How a subsystem declares the page commands it answers: the name, how the
// call runs, which window may call it, the managed states it needs and a
// handler typed by its argument record. Each subsystem keeps one list of
// these beside its code; the program puts the lists together and the router
// only dispatches over them. The declarations sit beside the request they
// read and the reply they answer through.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"
#include "platform/ipc.h"
#include "platform/commands/state_registry.h"

namespace wendle {
class CommandDispatch;
}

namespace platform {

// ---------------------------------------------------------------- the call

// For every command of this program the payload (`IpcPayload`) is a JSON
// object of named arguments; the transport may still hand over raw bytes.
// Object members keep their order and repeats, so that a record can refuse a
// repeated field. The call (`IpcRequest`) is as the platform delivers it and
// the shell's entry completes it, with its one answer (`IpcReply`).
using IpcBytes = std::vector<std::uint8_t>;

// The application handle handed to command handlers.
using AppHandle = std::shared_ptr<platform::Application>;

// The texts a page gets for a call that never reached its handler's own steps.
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason);
// The reason for a required argument that is absent:
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "Command {name} not found"
std::string command_not_found_error(std::string_view name);
// "plugin {module} not found": a "plugin:" name of a module no list declares.
std::string plugin_not_found_error(std::string_view module);

// ---------------------------------------------------------------- how it runs

// Synchronous commands run in call order on the router's one queue or, when
// they may wait on an outside program, one at a time on a named serial queue; asynchronous
// commands run as tasks of the async run time. A main-thread command
// (`main_thread_command`) is read and checked in the same call order on the
// router's queue and hands its step to the main thread, which answers it:
// for a command whose every step is the main thread's (the overlays' state
// and their window calls), which would otherwise hand each over and wait.
enum class RunKind : std::uint8_t { inline_call, async_pool, serial_queue, main_thread };

struct Run {
  RunKind kind = RunKind::inline_call;
  // serial_queue: commands that name the same queue run one at a time, in
  // the order they arrived.
  std::string_view queue;

  bool synchronous() const { return kind != RunKind::async_pool; }
};

inline constexpr Run kRunInline{RunKind::inline_call, {}};
inline constexpr Run kRunAsync{RunKind::async_pool, {}};
inline constexpr Run kRunOnMain{RunKind::main_thread, {}};
constexpr Run run_on_queue(std::string_view name) { return {RunKind::serial_queue, name}; }

// ---------------------------------------------------------------- how it reads

// What a payload that is no JSON object means. The shell's own commands read
// every argument of such a payload as absent (raw bytes fail with their own
// reason); the plug-in modules refuse it, bytes included, with "expected an
// object of arguments".
enum class NonObjectPayload : std::uint8_t { absent_members, refused };

// How a declaration reads its payload. The shell's own commands read a null
// member as absent only where the member is optional; the plug-in modules
// read it as absent everywhere, so a required one is "missing".
struct ArgumentRule {
  NonObjectPayload non_object = NonObjectPayload::absent_members;
  bool null_is_absent = false;
};

inline constexpr ArgumentRule kShellArguments{};
// The service modules (dialog, opener, notification, global-shortcut,
// updater) read any payload that is no object as having no members.
inline constexpr ArgumentRule kServicePluginArguments{NonObjectPayload::absent_members, true};
// The modules over the application, its windows and the event bus refuse it.
inline constexpr ArgumentRule kPluginArguments{NonObjectPayload::refused, true};

// ---------------------------------------------------------------- what a handler sees

class CommandCall {
 public:
  CommandCall(std::string_view command, const IpcRequest& call, const StateRegistry& states)
      : command_(command), call_(&call), states_(&states) {}

  std::string_view command() const { return command_; }
  // The name the argument texts give: a plug-in command's own part of its
  // full name, the name itself for the others.
  std::string_view args_name() const { return args_name_.empty() ? command_ : args_name_; }
  const AppHandle& app() const { return call_->app; }
  const std::vector<std::uint64_t>& grant_scopes() const { return call_->grant_scopes; }
  // How the declaration reads the payload.
  ArgumentRule arguments() const { return arguments_; }
  // The payload as the page sent it, for a command whose arguments are more
  // than one record (one given either at the top or under a key, say).
  const IpcPayload& payload() const { return call_->payload; }
  // Every managed state, for the handlers that look up further states
  // themselves.
  const StateRegistry& states() const { return *states_; }
  // The calling window's label; empty when the web view is not a window's.
  const std::string& window_label() const { return call_->window_label; }

  // A state the command declared; the router has looked it up before the
  // handler runs.
  template <class T>
  std::shared_ptr<T> state() const {
    for (const auto& [key, value] : found_) {
      if (key == state_key<T>()) return std::static_pointer_cast<T>(value);
    }
    throw std::logic_error(fmt::format("command {} declares no such state", command_));
  }

  // The window rule of the declaration, checked once the arguments are read.
  core::Status admit() const {
    // The grants already keep other windows out; this is the second guard.
    if (only_window_ && call_->window_label != *only_window_) return core::fail(std::string(refusal_));
    return core::ok();
  }

 private:
  friend class wendle::CommandDispatch;
  std::string_view command_;
  std::string_view args_name_;
  const IpcRequest* call_;
  const StateRegistry* states_;
  std::optional<std::string_view> only_window_;
  std::string_view refusal_;
  ArgumentRule arguments_;
  std::vector<std::pair<StateKey, std::shared_ptr<void>>> found_;

};

// ---------------------------------------------------------------- argument records

// A command without payload arguments never looks at the payload.
struct NoArgs {};

// The member `key` of the payload: none when absent. A key given twice, and a
// payload refused by `non_object`, fail with the invalid-args text.
core::Result<const core::JsonValue*> find_argument(std::string_view command, std::string_view key,
                                                   const IpcPayload& payload,
                                                   NonObjectPayload non_object = NonObjectPayload::absent_members);

namespace command_detail {

template <class Member>
core::Status read_argument(std::string_view command, std::string_view key, const IpcPayload& payload,
                           ArgumentRule rule, Member& out) {
  auto value = find_argument(command, key, payload, rule.non_object);
  WENDLE_TRY(value);
  const core::JsonValue* found = *value;
  if (rule.null_is_absent && found != nullptr && found->is_null()) found = nullptr;
  if constexpr (core::json_detail::IsOptional<Member>::value) {
    if (found == nullptr || found->is_null()) {
      out.reset();
      return core::ok();
    }
  } else if (found == nullptr) {
    return core::fail(invalid_args_error(key, command, missing_key_reason(command, key)));
  }
  if (auto read = core::read_json_into(*found, out); !read) {
    return core::fail(invalid_args_error(key, command, read.error().text()));
  }
  return core::ok();
}

}  // namespace command_detail

// Reads the argument record: each field is a payload key, optional when the
// member is a std::optional, in the record's order; the first failure ends it.
template <class Args>
core::Result<Args> read_command_args(std::string_view command, const IpcPayload& payload,
                                     ArgumentRule rule = kShellArguments) {
  Args args{};
  core::Status status = core::ok();
  std::apply(
      [&](const auto&... fields) {
        ((status = status ? command_detail::read_argument(command, fields.key, payload, rule, args.*(fields.member))
                          : status),
         ...);
      },
      core::json_detail::record_of<Args>().fields);
  WENDLE_TRY(status);
  return args;
}

// ---------------------------------------------------------------- declarations

// Reads the arguments, applies the window rule and runs the handler, which
// answers `reply` at once or takes it to answer later.
using CommandBody = std::function<void(CommandCall&, const IpcPayload&, IpcReply&)>;

struct CommandDecl {
  std::string name;
  // The name the argument texts give, when it is not `name`.
  std::string args_name;
  ArgumentRule arguments;
  Run run;
  // Only the window with this label may call the command; any other gets
  // `refusal`.
  std::optional<std::string_view> only_window;
  std::string_view refusal;
  // The managed states the handler needs, looked up before the arguments.
  std::vector<StateKey> states;
  // Reads the arguments, applies the window rule and runs the handler.
  CommandBody body;

  template <class... T>
  CommandDecl uses() && {
    (states.push_back(state_key<T>()), ...);
    return std::move(*this);
  }
  CommandDecl only_from(std::string_view window, std::string_view refused_with) && {
    only_window = window;
    refusal = refused_with;
    return std::move(*this);
  }
};

using CommandList = std::vector<CommandDecl>;

namespace command_detail {

template <class Args, class Handler>
void run_handler(Handler& handler, CommandCall& call, const IpcPayload& payload, IpcReply& reply) {
  if constexpr (std::is_same_v<Args, NoArgs>) {
    if (auto admitted = call.admit(); !admitted) return (void)reply.answer(std::unexpected(std::move(admitted.error())));
    if constexpr (std::is_invocable_v<Handler&, CommandCall&, IpcReply>) {
      handler(call, std::move(reply));
    } else {
      reply.answer(handler(call));
    }
  } else {
    auto args = read_command_args<Args>(call.args_name(), payload, call.arguments());
    if (!args) return (void)reply.answer(std::unexpected(std::move(args.error())));
    if (auto admitted = call.admit(); !admitted) return (void)reply.answer(std::unexpected(std::move(admitted.error())));
    if constexpr (std::is_invocable_v<Handler&, CommandCall&, const Args&, IpcReply>) {
      handler(call, *args, std::move(reply));
    } else {
      reply.answer(handler(call, *args));
    }
  }
}

}  // namespace command_detail

// A command whose handler takes its argument record `Args`:
// `handler(CommandCall&, const Args&)` answering with its result, or
// `handler(CommandCall&, const Args&, IpcReply)` answering through the reply,
// now or later from any thread; without `Args` (NoArgs) the same without it.
template <class Args = NoArgs, class Handler>
CommandDecl command(std::string name, Run run, Handler handler) {
  CommandDecl decl;
  decl.name = std::move(name);
  decl.run = run;
  decl.body = [handler = std::move(handler)](CommandCall& call, const IpcPayload& payload, IpcReply& reply) mutable {
    command_detail::run_handler<Args>(handler, call, payload, reply);
  };
  return decl;
}

// What a main-thread command does on the main thread; its answer is the
// call's.
using MainThreadStep = std::function<core::Result<core::JsonValue>()>;

namespace command_detail {

// Runs `step` on the main thread of `app` (at once when already there; in
// place without an application) and answers `reply` with its answer there.
// A step the main thread never takes up, its loop having ended, answers so.
void run_step_on_main(const AppHandle& app, MainThreadStep step, IpcReply reply);

}  // namespace command_detail

// A command whose handler reads and checks the call on the router's queue,
// in call order, and answers the step to run on the main thread:
// `handler(CommandCall&, const Args&) -> core::Result<MainThreadStep>`, or
// `handler(CommandCall&)` without `Args`. A failure answers from the queue;
// the step answers from the main thread, where nothing waits for it. The
// step outlives the call: it holds what it needs by value.
template <class Args = NoArgs, class Handler>
CommandDecl main_thread_command(std::string name, Handler handler) {
  auto hand_over = [](CommandCall& call, core::Result<MainThreadStep> step, IpcReply reply) {
    if (!step) return (void)reply.answer(std::unexpected(std::move(step.error())));
    command_detail::run_step_on_main(call.app(), std::move(*step), std::move(reply));
  };
  if constexpr (std::is_same_v<Args, NoArgs>) {
    return command(std::move(name), kRunOnMain,
                   [handler = std::move(handler), hand_over](CommandCall& call, IpcReply reply) mutable {
                     hand_over(call, handler(call), std::move(reply));
                   });
  } else {
    return command<Args>(
        std::move(name), kRunOnMain,
        [handler = std::move(handler), hand_over](CommandCall& call, const Args& args, IpcReply reply) mutable {
          hand_over(call, handler(call, args), std::move(reply));
        });
  }
}

// The command `name` of plug-in module `module`, "plugin:<module>|<name>",
// read by `rule`; its argument texts name it `name`.
template <class Args = NoArgs, class Handler>
CommandDecl plugin_command(std::string_view module, std::string_view name, Run run, Handler handler,
                           ArgumentRule rule = kPluginArguments) {
  CommandDecl decl = command<Args>(fmt::format("plugin:{}|{}", module, name), run, std::move(handler));
  decl.args_name = std::string(name);
  decl.arguments = rule;
  return decl;
}

}  // namespace platform

// The subsystems declare their commands by these names.
namespace wendle {
using platform::AppHandle;
using platform::ArgumentRule;
using platform::command;
using platform::command_not_found_error;
using platform::CommandBody;
using platform::CommandCall;
using platform::CommandDecl;
using platform::CommandList;
using platform::find_argument;
using platform::invalid_args_error;
using platform::IpcBytes;
using platform::IpcPayload;
using platform::IpcReply;
using platform::IpcRequest;
using platform::kPluginArguments;
using platform::kRunAsync;
using platform::kRunInline;
using platform::kRunOnMain;
using platform::kServicePluginArguments;
using platform::kShellArguments;
using platform::main_thread_command;
using platform::MainThreadStep;
using platform::missing_key_reason;
using platform::NoArgs;
using platform::NonObjectPayload;
using platform::plugin_command;
using platform::plugin_not_found_error;
using platform::read_command_args;
using platform::Run;
using platform::run_on_queue;
using platform::RunKind;
}  // namespace wendle
