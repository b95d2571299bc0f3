#include "shell_plugins/event_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "shell_plugins/plugin_args.h"

namespace wendle::plugins {

namespace {

constexpr std::string_view kEventNameRule =
    "event names are non-empty and use only letters, digits, `-`, `/`, `:` and `_`";

core::Result<std::string> event_name(const PluginArgs& args) {
  auto given = args.find("event");
  if (!given) return std::unexpected(std::move(given.error()));
  if (*given != nullptr && !(*given)->is_string()) return core::fail(args.error("event", kEventNameRule));
  auto name = args.text("event");
  if (!name) return name;
  if (!is_event_name(*name)) return core::fail(args.error("event", kEventNameRule));
  return name;
}

}  // namespace

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EventPlugin::EventPlugin(std::weak_ptr<platform::Application> app) : app_(std::move(app)) {
  commands_["listen"] = [this](PluginCall& call, const platform::IpcReply& reply) { listen(call, reply); };
  commands_["unlisten"] = [this](PluginCall& call, const platform::IpcReply& reply) { unlisten(call, reply); };
  commands_["emit"] = [this](PluginCall& call, const platform::IpcReply& reply) { emit(call, reply); };
  commands_["emit_to"] = [this](PluginCall& call, const platform::IpcReply& reply) { emit_to(call, reply); };
}

std::vector<std::string> EventPlugin::listening_windows(std::string_view event) const {
  std::set<std::string> labels;
  std::lock_guard lock(mutex_);
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) labels.insert(listener.window_label);
  }
  return {labels.begin(), labels.end()};
}

void EventPlugin::page_ended(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window_label == label; });
}

void EventPlugin::listen(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto name = event_name(args);
  if (!name) {
    reply.reject(std::move(name.error()));
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    listeners_.emplace(id, Listener{call.request.window_label, std::move(*name)});
  }
  reply.resolve(id);
}

void EventPlugin::unlisten(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto name = event_name(args);
  if (!name) {
    reply.reject(std::move(name.error()));
    return;
  }
  auto id = args.u64("eventId");
  if (!id) {
    reply.reject(std::move(id.error()));
    return;
  }
  {
    // Only the window that listened can take its listener away; an id that
    // is gone already is no failure (a page may unlisten twice).
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(*id);
    if (it != listeners_.end() && it->second.event == *name && it->second.window_label == call.request.window_label) {
      listeners_.erase(it);
    }
  }
  reply.resolve(nullptr);
}

void EventPlugin::emit(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto name = event_name(args);
  if (!name) {
    reply.reject(std::move(name.error()));
    return;
  }
  auto payload = args.find("payload");
  if (!payload) {
    reply.reject(std::move(payload.error()));
    return;
  }
  platform::PageEvent event{*name, *payload ? **payload : core::JsonValue(nullptr), call.request.window_label};
  auto app = app_.lock();
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return;
  }
  app->deliver_page_event(event);
  for (const auto& label : listening_windows(event.name)) {
    // A window that went away since it listened is simply skipped.
    (void)app->emit_to(label, event.name, event.payload);
  }
  reply.resolve(nullptr);
}

void EventPlugin::emit_to(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto target = args.text("target");
  if (!target) {
    reply.reject(std::move(target.error()));
    return;
  }
  auto name = event_name(args);
  if (!name) {
    reply.reject(std::move(name.error()));
    return;
  }
  auto payload = args.find("payload");
  if (!payload) {
    reply.reject(std::move(payload.error()));
    return;
  }
  auto app = app_.lock();
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return;
  }
  if (!app->window(*target)) {
    reply.reject(fmt::format("window not found: {}", *target));
    return;
  }
  const auto labels = listening_windows(*name);
  if (std::find(labels.begin(), labels.end(), *target) != labels.end()) {
    if (auto sent = app->emit_to(*target, *name, *payload ? **payload : core::JsonValue(nullptr)); !sent) {
      reply.reject(std::move(sent.error()));
      return;
    }
  }
  reply.resolve(nullptr);
}

}  // namespace wendle::plugins
