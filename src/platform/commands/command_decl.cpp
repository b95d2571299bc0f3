#include "platform/commands/command_decl.h"

#include <exception>

#include "core/worker_pool.h"

namespace platform {

namespace command_detail {

void run_step_on_main(const AppHandle& app, MainThreadStep step, IpcReply reply) {
  // Travels with the step: dropped unrun, it answers as the loop's end.
  struct Held {
    IpcReply reply;
    ~Held() { (void)reply.answer(core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError))); }
  };
  auto held = std::make_shared<Held>();
  held->reply = std::move(reply);
  auto run = [held, step = std::move(step)] {
    try {
      (void)held->reply.answer(step());
    } catch (...) {
      (void)held->reply.reject(core::describe_task_failure(std::current_exception()));
    }
  };
  if (!app) return run();
  // Not posted, the step is dropped with `held`, which answers for it.
  (void)app->here_or_post(std::move(run));
}

}  // namespace command_detail

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string command_not_found_error(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string plugin_not_found_error(std::string_view module) { return fmt::format("plugin {} not found", module); }

core::Result<const core::JsonValue*> find_argument(std::string_view command, std::string_view key,
                                                   const IpcPayload& payload, NonObjectPayload non_object) {
  const auto* json = std::get_if<core::JsonValue>(&payload);
  if (non_object == NonObjectPayload::refused && (json == nullptr || !(json->is_object() || json->is_null()))) {
    return core::fail(invalid_args_error(key, command, "expected an object of arguments"));
  }
  if (json == nullptr) {
    return core::fail(invalid_args_error(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  auto value = core::find_unique_json_member(*json, key);
  if (!value) return core::fail(invalid_args_error(key, command, value.error().text()));
  return value;
}

}  // namespace platform
