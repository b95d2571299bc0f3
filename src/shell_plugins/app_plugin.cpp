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

AppPlugin::AppPlugin(AppFacts facts) : facts_(std::move(facts)) {
  // Each answers a fact that never changes while the program runs.
  auto fact = [](core::JsonValue value) {
    return [value = std::move(value)](PluginCall&, const platform::IpcReply& reply) { reply.resolve(value); };
  };
  commands_["version"] = fact(facts_.version);
  commands_["name"] = fact(facts_.name);
  commands_["identifier"] = fact(facts_.identifier);
  commands_["bundle_type"] =
      fact(facts_.bundle_type ? core::JsonValue(*facts_.bundle_type) : core::JsonValue(nullptr));
  commands_["wendle_version"] = fact(std::string(kWendleVersion));
  commands_["supports_multiple_windows"] = fact(true);
  commands_["register_listener"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    register_listener(call, reply);
  };
  commands_["remove_listener"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    remove_listener(call, reply);
  };
}

void AppPlugin::register_listener(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto event = args.text("event");
  if (!event) {
    reply.reject(std::move(event.error()));
    return;
  }
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(*event));
  reply.resolve(id);
}

void AppPlugin::remove_listener(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto event = args.text("event");
  auto id = event ? args.u64("id") : core::Result<std::uint64_t>(std::unexpected(event.error()));
  if (!id) {
    reply.reject(std::move(id.error()));
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(*id);
  if (it == listeners_.end() || it->second != *event) {
    reply.reject(fmt::format("no listener {} for event {}", *id, *event));
    return;
  }
  listeners_.erase(it);
  reply.resolve(nullptr);
}

ProcessPlugin::ProcessPlugin(std::weak_ptr<platform::Application> app) : app_(std::move(app)) {
  commands_["exit"] = [this](PluginCall& call, const platform::IpcReply& reply) { exit(call, reply); };
  commands_["restart"] = [this](PluginCall&, const platform::IpcReply& reply) { restart(reply); };
}

void ProcessPlugin::exit(PluginCall& call, const platform::IpcReply& reply) {
  auto app = app_.lock();
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return;
  }
  PluginArgs args(call);
  auto code = args.optional_i32("code");
  if (!code) {
    reply.reject(std::move(code.error()));
    return;
  }
  // An exit request like the menu's quit: the run-event handler decides,
  // and the web server is stopped before the loop ends.
  if (auto asked = app->request_exit(code->value_or(0)); !asked) {
    reply.reject(std::move(asked.error()));
    return;
  }
  // The page may be gone before it reads this; the answer is sent anyway.
  reply.resolve(nullptr);
}

void ProcessPlugin::restart(const platform::IpcReply& reply) {
  auto app = app_.lock();
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return;
  }
  if (auto asked = app->request_restart(); !asked) {
    reply.reject(std::move(asked.error()));
    return;
  }
  reply.resolve(nullptr);
}

ResourcesPlugin::ResourcesPlugin(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {
  commands_["close"] = [this](PluginCall& call, const platform::IpcReply& reply) { close(call, reply); };
}

void ResourcesPlugin::close(PluginCall& call, const platform::IpcReply& reply) {
  PluginArgs args(call);
  auto rid = args.u64("rid");
  if (!rid) {
    reply.reject(std::move(rid.error()));
    return;
  }
  if (*rid > std::numeric_limits<ResourceId>::max()) {
    reply.reject(fmt::format("resource id {} is invalid", *rid));
    return;
  }
  auto closed = table_->close(static_cast<ResourceId>(*rid));
  closed ? (void)reply.resolve(nullptr) : (void)reply.reject(std::move(closed.error()));
}

}  // namespace wendle::plugins
