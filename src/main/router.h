#pragma once
// The command router: the shell's single entry for the IPC commands that the
// pages call. It selects the command by name, decodes its arguments, looks up
// the managed states it needs and runs it, synchronously inside the call or as
// a task on the async run time.
#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "shell_records/router_states.h"
#include "platform/application.h"

namespace wendle {

class AsyncRuntime;

// ---------------------------------------------------------------- the call

using IpcBytes = std::vector<std::uint8_t>;
// For every command of this program the payload is a JSON object of named
// arguments; the transport may still hand over raw bytes. Object members keep
// their order and repeats, so that a record can refuse a repeated field.
using IpcPayload = std::variant<core::JsonValue, IpcBytes>;

// Where the answer of a call goes: a success value, or an error text that the
// transport sends to the page as a JSON string.
using ReplySink = std::function<void(core::Result<core::JsonValue>)>;

// The reply channel of one call: exactly one answer is sent. A channel that is
// dropped unanswered answers with an error, so a page never waits forever.
class CallReply {
 public:
  CallReply() = default;
  explicit CallReply(ReplySink sink) : sink_(std::move(sink)) {}
  CallReply(CallReply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  CallReply& operator=(CallReply&& other) noexcept;
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply();

  void resolve(core::JsonValue value) { send(std::move(value)); }
  void reject(std::string error) { send(core::fail(std::move(error))); }
  void send(core::Result<core::JsonValue> answer);
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  ReplySink sink_;
};

// The application handle handed to command handlers.
using AppHandle = std::shared_ptr<platform::Application>;

// One page call, as the shell hands it over after the invoke-key and
// permission checks.
struct ShellCall {
  std::string command;
  IpcPayload payload = core::JsonValue::object();
  AppHandle app;
  // Label of the window that holds the calling web view; none when the web
  // view is not a window's web view.
  std::optional<std::string> window_label;
  CallReply reply;
};

// ---------------------------------------------------------------- the table

enum class CommandMode : std::uint8_t { sync, async };
enum class ArgKind : std::uint8_t { app, window, state, payload };

// Converts a JSON value to the argument's type, or answers the JSON reader's
// reason.
using ArgDecoder = core::Result<std::any> (*)(const core::JsonValue&);

struct ArgSpec {
  ArgKind kind = ArgKind::app;
  std::string_view key;  // payload key, or the parameter name `state`
  bool required = true;
  StateKey state = nullptr;
  ArgDecoder decode = nullptr;
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kCommandCount = 49;

// Every command, in the order in which the router lists them.
std::span<const CommandSpec, kCommandCount> command_table();

// Index of the command with exactly this name, chosen by length first and then
// by plain byte comparison; none for any other name.
std::optional<std::size_t> find_command(std::string_view name);

// ---------------------------------------------------------------- handlers

// The decoded arguments of one call, as a handler sees them.
class CommandArgs {
 public:
  CommandArgs(const CommandSpec& spec, ShellCall& call, const StateRegistry& states)
      : spec_(&spec), call_(&call), registry_(&states) {}

  std::string_view command() const { return spec_->name; }
  const AppHandle& app() const { return call_->app; }
  // Every managed state, for the handlers that look up further states
  // themselves.
  const StateRegistry& states() const { return *registry_; }
  // The calling window's label; only for commands that declare the window.
  const std::string& window_label() const;

  template <class T>
  std::shared_ptr<T> state() const {
    for (std::size_t i = 0; i < spec_->args.size(); ++i) {
      if (spec_->args[i].kind == ArgKind::state && spec_->args[i].state == state_key<T>())
        return std::static_pointer_cast<T>(states_[i]);
    }
    throw std::logic_error(fmt::format("command {} declares no such state", spec_->name));
  }

  // A required payload argument.
  template <class T>
  const T& get(std::string_view key) const {
    const std::any& value = payload_value(key);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    throw std::logic_error(fmt::format("argument {} of {} read as the wrong type", key, spec_->name));
  }

  // An optional payload argument: none when the key was missing or null.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const std::any& value = payload_value(key);
    if (!value.has_value()) return std::nullopt;
    return get<T>(key);
  }

 private:
  friend class ArgumentDecoder;
  const std::any& payload_value(std::string_view key) const;

  const CommandSpec* spec_;
  ShellCall* call_;
  const StateRegistry* registry_;
  std::array<std::any, 4> values_{};
  std::array<std::shared_ptr<void>, 4> states_{};
};

// A handler's answer: the result as JSON (null for none), or its error text.
using CommandHandler = std::function<core::Result<core::JsonValue>(CommandArgs&)>;

// Runs one whole synchronous call elsewhere, in the order given, so that a
// command that may wait for an outside program never holds the caller's
// (main) thread; the call is answered from there.
using CommandExecutor = std::function<void(std::function<void()>)>;

// One handler per command of the table.
class CommandHandlers {
 public:
  // Every command starts with the stub that rejects with its name.
  CommandHandlers();
  // False when no command has that name.
  bool set(std::string_view name, CommandHandler handler);
  bool set(std::string_view name, CommandHandler handler, CommandExecutor executor);
  const CommandHandler& at(std::size_t index) const { return handlers_[index]; }
  // Runs every synchronous command that has no executor of its own: the
  // shell hands them to one serial queue, so that they keep their call order
  // and never overlap, as they would on the main thread, without holding it.
  void set_sync_executor(CommandExecutor executor) { sync_executor_ = std::move(executor); }
  // Empty: the command runs inside the router call.
  const CommandExecutor& executor(std::size_t index) const {
    return executors_[index] ? executors_[index] : sync_executor_;
  }
  // A stub needs none of the managed states, which may not exist yet.
  bool is_stub(std::size_t index) const { return stub_[index]; }

 private:
  std::array<CommandHandler, kCommandCount> handlers_;
  std::array<CommandExecutor, kCommandCount> executors_{};
  std::array<bool, kCommandCount> stub_{};
  CommandExecutor sync_executor_;
};

// What the router works with; shared so that a task can outlive the call.
struct RouterContext {
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<const CommandHandlers> handlers;
  AsyncRuntime* runtime = nullptr;  // null: the shell's own run time
};

// Routes one call. Answers true when the name is a command: the call is then
// taken over and answered by the router or by the command's task. Answers
// false, leaving the call untouched and unanswered, for any other name.
bool route_shell_command(ShellCall& call, const RouterContext& context);

// The shell's invoke handler: routes the call and answers an unknown name
// with "Command {} not found".
void invoke_shell_command(ShellCall call, const RouterContext& context);

// Texts of the router's own refusals.
std::string command_not_found_error(std::string_view name);
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason);

inline constexpr std::string_view kPipWindowLabel = "computer-use-pip";

}  // namespace wendle
