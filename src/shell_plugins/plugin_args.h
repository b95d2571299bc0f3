#pragma once
// Reading a plug-in call's named arguments, with the shell's argument reader
// and its texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "shell_plugins/plugin_module.h"
#include "shell_records/command_decl.h"

namespace wendle::plugins {

class PluginArgs {
 public:
  explicit PluginArgs(const PluginCall& call) : command_(call.command), payload_(&call.request.payload) {}

  // Absent and null read as "not given"; a repeated key fails.
  core::Result<const core::JsonValue*> find(std::string_view key) const;

  core::Result<std::string> text(std::string_view key) const;
  core::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  core::Result<double> number(std::string_view key) const;
  core::Result<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
  core::Result<std::uint64_t> u64(std::string_view key) const;
  core::Result<std::vector<std::string>> texts(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  core::Result<const core::JsonValue*> required(std::string_view key) const;
  std::string command_;
  const platform::IpcPayload* payload_;
};

// Answers `reply` with `value`, or rejects it with the error.
template <class T, class F>
void answer_with(const platform::IpcReply& reply, core::Result<T> value, F&& to_json) {
  if (!value) {
    reply.reject(std::move(value.error()));
  } else {
    reply.resolve(to_json(*value));
  }
}

}  // namespace wendle::plugins
