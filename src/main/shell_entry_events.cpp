/*
 * Answers the event calls that pages make: an emit is checked step by step and then delivered
 * through the application, a listen is refused, and an unlisten succeeds with nothing to undo.
 * Each command recognised here gets its reply settled before true is answered. For other commands
 * the reply is left untouched and the answer is false.
 */
#include "main/shell_entry_events.h"

#include "main/router.h"

namespace wendle {

namespace {

constexpr std::string_view kEmit = "emit";

// The ranges are ASCII, so spaces, dots and the bytes of accented letters are refused:
// "memo:new_chat" passes, "memo.new" does not.
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_page_event(platform::Application& app, const platform::IpcRequest& request,
                     const platform::IpcReply& reply) {
  // A null result means the payload holds something other than JSON; it is refused together with
  // JSON that is not an object.
  const auto* args = std::get_if<core::JsonValue>(&request.payload);
  if (args == nullptr || !args->is_object()) {
    reply.reject(invalid_args_error("event", kEmit, "expected an object of arguments"));
    return;
  }
  auto name = args->find("event");
  if (name == args->end()) {
    reply.reject(invalid_args_error("event", kEmit, "command emit missing required key event"));
    return;
  }
  if (!name->is_string() || !is_event_name(name->get_ref<const std::string&>())) {
    reply.reject(invalid_args_error(
        "event", kEmit, "event names are non-empty and use only letters, digits, `-`, `/`, `:` and `_`"));
    return;
  }
  platform::PageEvent event;
  event.name = name->get<std::string>();
  // The payload is optional: without the key the event keeps its default one.
  if (auto payload = args->find("payload"); payload != args->end()) event.payload = *payload;
  // The sender's label comes from the request, not from the page's arguments, so a "window_label"
  // key in them has no effect.
  event.window_label = request.window_label;
  app.deliver_page_event(event);
  reply.resolve(nullptr);
}

}  // namespace

bool answer_event_plugin_call(platform::Application& app, const platform::IpcRequest& request,
                              const platform::IpcReply& reply) {
  if (request.command == kEventEmitCommand) {
    emit_page_event(app, request, reply);
    return true;
  }
  if (request.command == kEventListenCommand) {
    reply.reject(std::string(kPageListenError));
    return true;
  }
  if (request.command == kEventUnlistenCommand) {
    // Nothing was subscribed on this side, so there is nothing to remove.
    reply.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace wendle
