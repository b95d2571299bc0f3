/*
 * Turns the JSON text a page posts into an IpcRequest and keeps no state between calls. The size
 * limit comes before parsing, the text must then be an object with a string command, and only
 * after that is the request filled in; an absent url, origin or header set does not fail the
 * message.
 */
#include "platform/linux/page_message.h"

#include "core/crypto.h"

namespace platform::linux_gtk {

namespace {

std::string string_member(const core::JsonValue& object, std::string_view key) {
  const auto* value = core::find_json_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

core::Result<IpcRequest> read_page_message(std::string_view window_label, std::string_view message) {
  if (message.size() > kMaxPageMessageBytes) return core::fail(std::string(kPageMessageTooLargeError));
  auto json = core::parse_json_text(message);
  if (!json || !json->is_object()) return core::fail(std::string(kMalformedIpcMessageError));
  const auto* cmd = core::find_json_member(*json, "cmd");
  if (cmd == nullptr || !cmd->is_string()) return core::fail(std::string(kMalformedIpcMessageError));
  IpcRequest request;
  request.command = cmd->get<std::string>();
  request.window_label = std::string(window_label);
  request.url = string_member(*json, "url");
  request.origin = string_member(*json, "origin");
  // When both are present, raw wins over payload. Text that does not decode fails the whole
  // message, but a raw that is not a string falls through to payload.
  if (const auto* raw = core::find_json_member(*json, "raw"); raw != nullptr && raw->is_string()) {
    auto bytes = core::base64_decode(raw->get<std::string>());
    if (!bytes) return core::fail(std::string(kMalformedIpcMessageError));
    request.payload = std::move(*bytes);
  } else if (const auto* payload = core::find_json_member(*json, "payload"); payload != nullptr) {
    request.payload = *payload;
  } else {
    request.payload = core::JsonValue();
  }
  if (const auto* headers = core::find_json_member(*json, "headers"); headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // A header whose value is not a string, such as 5, is dropped and the others are kept.
      if (value.is_string()) request.headers[name] = value.get<std::string>();
    }
  }
  return request;
}

}  // namespace platform::linux_gtk
