/*
 * Backs command calls with a reply that passes one answer to its sink, a check of the calling
 * window and a lookup of one argument in the payload. A reply destroyed or overwritten while it
 * still holds a sink answers with a failure, so the sink is not dropped silently. A refused window
 * or an unsuitable payload comes back as an error result.
 */
#include "shell_records/command_decl.h"

namespace wendle {

CallReply& CallReply::operator=(CallReply&& other) noexcept {
  if (this != &other) {
    if (sink_) send(core::fail("call was replaced before it was answered"));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

CallReply::~CallReply() {
  if (sink_) send(core::fail("call ended without an answer"));
}

void CallReply::send(core::Result<core::JsonValue> answer) {
  // Empties sink_ before calling it, so a second send does nothing and the destructor finds no
  // sink left to answer.
  auto sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(answer));
}

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const std::string& CommandCall::window_label() const {
  static const std::string none;
  return call_->window_label ? *call_->window_label : none;
}

core::Status CommandCall::admit() const {
  // A call without a window label also differs from a set only_window_, so it is refused.
  if (only_window_ && call_->window_label != *only_window_) {
    // The grants already keep other windows out; this is the second guard.
    return core::fail(std::string(refusal_));
  }
  return core::ok();
}

namespace command_detail {

core::Result<const core::JsonValue*> payload_member(std::string_view command, std::string_view key,
                                                    const IpcPayload& payload) {
  if (std::holds_alternative<IpcBytes>(payload)) {
    return core::fail("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
  }
  const auto& json = std::get<core::JsonValue>(payload);
  const core::JsonValue* value = nullptr;
  if (json.is_object()) {
    for (const auto& [name, member] : json.items()) {
      if (name != key) continue;
      if (value != nullptr) return core::fail("duplicate field `{}`", key);
      value = &member;
    }
  }
  // Null here is a success: the key is absent or the payload is not an object. Otherwise the
  // pointer aims into `payload`, which must outlive it.
  return value;
}

}  // namespace command_detail

}  // namespace wendle
