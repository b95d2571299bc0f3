/*
 * Lets pages subscribe to named events and send them to one another and to the shell. The four
 * command handlers work on one shared EventListeners state, which maps listener ids to a window
 * and an event name. Event names are checked while the arguments are read, so the handlers only
 * see well-formed ones. A send asks that state for the listening windows, gets a copy of their
 * labels, and then emits to each through the application, so its mutex is not held during
 * delivery. The listeners of a window go away through unlisten or page_ended.
 */
#include "shell_plugins/event_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "shell_plugins/plugin_values.h"

namespace wendle::plugins {

namespace {

constexpr std::string_view kEventNameRule =
    "event names are non-empty and use only letters, digits, `-`, `/`, `:` and `_`";

// An event name; any other value is refused with the rule.
struct EventName {
  std::string text;
  static core::Status read_json(const core::JsonValue& json, EventName& out) {
    // The string test must come first: get_ref on a value of another type would throw instead of
    // giving the rule as an error.
    if (!json.is_string() || !is_event_name(json.get_ref<const std::string&>())) {
      return core::fail(std::string(kEventNameRule));
    }
    out.text = json.get<std::string>();
    return core::ok();
  }
};

struct ListenArgs {
  EventName event;
  static auto json_record() { return core::record<ListenArgs>("ListenArgs", core::field("event", &ListenArgs::event)); }
};

struct UnlistenArgs {
  EventName event;
  PluginU64 eventId;
  static auto json_record() {
    using R = UnlistenArgs;
    return core::record<R>("UnlistenArgs", core::field("event", &R::event), core::field("eventId", &R::eventId));
  }
};

struct EmitArgs {
  EventName event;
  // When it is left out, the listeners receive null.
  std::optional<core::JsonValue> payload;
  static auto json_record() {
    using R = EmitArgs;
    return core::record<R>("EmitArgs", core::field("event", &R::event), core::field("payload", &R::payload));
  }
};

struct EmitToArgs {
  std::string target;
  EventName event;
  std::optional<core::JsonValue> payload;
  static auto json_record() {
    using R = EmitToArgs;
    return core::record<R>("EmitToArgs", core::field("target", &R::target), core::field("event", &R::event),
                           core::field("payload", &R::payload));
  }
};

// The window label comes from the call, not from the arguments, so a page can only subscribe its
// own window. The answer is the id that unlisten needs later.
core::Result<core::JsonValue> listen(CommandCall& call, const ListenArgs& args) {
  return core::JsonValue(call.state<EventListeners>()->add(call.window_label(), args.event.text));
}

// An id that is gone already is no failure (a page may unlisten twice).
core::Result<core::JsonValue> unlisten(CommandCall& call, const UnlistenArgs& args) {
  call.state<EventListeners>()->remove(args.eventId.value, args.event.text, call.window_label());
  return core::JsonValue(nullptr);
}

// The appshot overlay's page may emit only to tell how its flight goes, in
// events named after its window: it cannot pass for window "main"
// ("renderer-ready").
bool may_emit(std::string_view window, std::string_view event) {
  constexpr std::string_view kOverlay = "appshot-overlay";
  if (window != kOverlay) return true;
  // The size test comes first so that the index, 15, is inside the text. "appshot-overlay:done"
  // passes; "appshot-overlay" alone and "appshot-overlays:done" do not.
  return event.size() > kOverlay.size() && event.starts_with(kOverlay) && event[kOverlay.size()] == ':';
}

core::Result<core::JsonValue> emit(CommandCall& call, const EmitArgs& args) {
  if (!may_emit(call.window_label(), args.event.text)) return core::fail("Command plugin:event|emit not allowed by ACL");
  platform::PageEvent event{args.event.text, args.payload.value_or(nullptr), call.window_label()};
  if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
  // The shell's own listeners get the event before the pages do. The sending window gets it back
  // too if it listens for that name.
  call.app()->deliver_page_event(event);
  for (const auto& label : call.state<EventListeners>()->listening_windows(event.name)) {
    // A window that went away since it listened is simply skipped.
    (void)call.app()->emit_to(label, event.name, event.payload);
  }
  return core::JsonValue(nullptr);
}

// Sends to one window and skips deliver_page_event. A target that does not exist is an error,
// while one that exists but does not listen for the event counts as success and gets nothing.
// Unlike emit, a failed send is reported to the caller.
core::Result<core::JsonValue> emit_to(CommandCall& call, const EmitToArgs& args) {
  if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
  if (!call.app()->window(args.target)) return core::fail("window not found: {}", args.target);
  const auto labels = call.state<EventListeners>()->listening_windows(args.event.text);
  if (std::find(labels.begin(), labels.end(), args.target) != labels.end()) {
    if (auto sent = call.app()->emit_to(args.target, args.event.text, args.payload.value_or(nullptr)); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  return core::JsonValue(nullptr);
}

}  // namespace

// Compares explicit ASCII ranges, so the locale plays no part and bytes of non-ASCII letters are
// refused. "job/1:done" is accepted, "job.done" and "job done" are not.
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t EventListeners::add(std::string label, std::string event) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only go up, over all windows, so an id is not handed out again after its
  // listener is removed.
  const auto id = next_id_++;
  listeners_.emplace(id, Listener{std::move(label), std::move(event)});
  return id;
}

void EventListeners::remove(std::uint64_t id, std::string_view event, std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  // Id, event and window must all match; otherwise the call changes nothing and says nothing.
  if (it != listeners_.end() && it->second.event == event && it->second.window_label == label) listeners_.erase(it);
}

std::vector<std::string> EventListeners::listening_windows(std::string_view event) const {
  // The set drops duplicates and sorts: two listeners in "main" and one in "about" give "about",
  // "main". Without it a window with two listeners would be sent the same event twice.
  std::set<std::string> labels;
  std::lock_guard lock(mutex_);
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) labels.insert(listener.window_label);
  }
  return {labels.begin(), labels.end()};
}

void EventListeners::page_ended(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The id counter is left alone, so a late unlisten with an id of the ended page cannot hit a
  // listener added afterwards.
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window_label == label; });
}

CommandList event_plugin_commands() {
  CommandList list;
  list.push_back(plugin_command<ListenArgs>("event", "listen", kRunInline, listen).uses<EventListeners>());
  list.push_back(plugin_command<UnlistenArgs>("event", "unlisten", kRunInline, unlisten).uses<EventListeners>());
  list.push_back(plugin_command<EmitArgs>("event", "emit", kRunInline, emit).uses<EventListeners>());
  list.push_back(plugin_command<EmitToArgs>("event", "emit_to", kRunInline, emit_to).uses<EventListeners>());
  return list;
}

}  // namespace wendle::plugins
