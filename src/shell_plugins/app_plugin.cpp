#include "shell_plugins/app_plugin.h"

#include <limits>

#include "shell_plugins/plugin_args.h"

namespace wendle::plugins {

std::optional<std::string> bundle_type_of(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app") {
    return "app";
  }
  return std::nullopt;
}

bool AppPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  const std::string& command = call.command;
  if (command == "version") {
    reply.resolve(facts_.version);
  } else if (command == "name") {
    reply.resolve(facts_.name);
  } else if (command == "identifier") {
    reply.resolve(facts_.identifier);
  } else if (command == "bundle_type") {
    reply.resolve(facts_.bundle_type ? core::JsonValue(*facts_.bundle_type) : core::JsonValue(nullptr));
  } else if (command == "wendle_version") {
    reply.resolve(std::string(kWendleVersion));
  } else if (command == "supports_multiple_windows") {
    reply.resolve(true);
  } else if (command == "register_listener") {
    PluginArgs args(call);
    auto event = args.text("event");
    if (!event) {
      reply.reject(std::move(event.error()));
      return true;
    }
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    listeners_.emplace(id, std::move(*event));
    reply.resolve(id);
  } else if (command == "remove_listener") {
    PluginArgs args(call);
    auto event = args.text("event");
    auto id = event ? args.u64("id") : core::Result<std::uint64_t>(std::unexpected(event.error()));
    if (!id) {
      reply.reject(std::move(id.error()));
      return true;
    }
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(*id);
    if (it == listeners_.end() || it->second != *event) {
      reply.reject(fmt::format("no listener {} for event {}", *id, *event));
      return true;
    }
    listeners_.erase(it);
    reply.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

bool ProcessPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  if (call.command != "exit" && call.command != "restart") return false;
  auto app = app_.lock();
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return true;
  }
  if (call.command == "exit") {
    PluginArgs args(call);
    auto code = args.optional_i32("code");
    if (!code) {
      reply.reject(std::move(code.error()));
      return true;
    }
    // An exit request like the menu's quit: the run-event handler decides,
    // and the web server is stopped before the loop ends.
    if (auto asked = app->request_exit(code->value_or(0)); !asked) {
      reply.reject(std::move(asked.error()));
      return true;
    }
  } else if (auto asked = app->request_restart(); !asked) {
    reply.reject(std::move(asked.error()));
    return true;
  }
  // The page may be gone before it reads this; the answer is sent anyway.
  reply.resolve(nullptr);
  return true;
}

bool ResourcesPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  if (call.command != "close") return false;
  PluginArgs args(call);
  auto rid = args.u64("rid");
  if (!rid) {
    reply.reject(std::move(rid.error()));
    return true;
  }
  if (*rid > std::numeric_limits<ResourceId>::max()) {
    reply.reject(fmt::format("resource id {} is invalid", *rid));
    return true;
  }
  auto closed = table_->close(static_cast<ResourceId>(*rid));
  closed ? (void)reply.resolve(nullptr) : (void)reply.reject(std::move(closed.error()));
  return true;
}

}  // namespace wendle::plugins
