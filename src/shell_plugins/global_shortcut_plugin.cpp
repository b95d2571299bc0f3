#include "shell_plugins/global_shortcut_plugin.h"

#include "shell_plugins/service_args.h"

#include <cstdio>

namespace wendle::plugins {

namespace {

// "shortcut" (one text) or "shortcuts" (a list of texts).
core::Result<std::vector<std::string>> shortcut_texts(const PluginCall& call) {
  auto many = optional_plugin_arg<std::vector<std::string>>(call, "shortcuts");
  if (!many) return std::unexpected(many.error());
  if (*many) return std::move(**many);
  auto one = required_plugin_arg<std::string>(call, "shortcut");
  if (!one) return std::unexpected(one.error());
  return std::vector<std::string>{std::move(*one)};
}

}  // namespace

core::Status GlobalShortcutPlugin::register_one(const std::string& text, const std::string& window) {
  auto accelerator = platform::parse_accelerator(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  std::weak_ptr<GlobalShortcutPlugin> weak = weak_from_this();
  auto registered = shortcuts_->register_shortcut(
      *accelerator, [weak](const platform::Accelerator& a, platform::ShortcutState state) {
        if (auto self = weak.lock()) self->deliver(a, state);
      });
  if (!registered) return registered;
  std::lock_guard lock(mutex_);
  owned_[accelerator->text()] = Owner{text, window};
  return core::ok();
}

core::Status GlobalShortcutPlugin::unregister_one(const std::string& text) {
  auto accelerator = platform::parse_accelerator(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  {
    std::lock_guard lock(mutex_);
    if (!owned_.contains(accelerator->text())) return core::fail("{} is not registered", text);
  }
  if (auto done = shortcuts_->unregister_shortcut(*accelerator); !done) return done;
  std::lock_guard lock(mutex_);
  owned_.erase(accelerator->text());
  return core::ok();
}

void GlobalShortcutPlugin::page_ended(std::string_view label) {
  std::vector<std::string> released;
  {
    std::lock_guard lock(mutex_);
    for (auto it = owned_.begin(); it != owned_.end();) {
      if (it->second.window == label) {
        released.push_back(it->first);
        it = owned_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!shortcuts_) return;
  for (const auto& text : released) {
    auto accelerator = platform::parse_accelerator(text);
    if (!accelerator) continue;
    if (auto done = shortcuts_->unregister_shortcut(*accelerator); !done) {
      std::fprintf(stderr, "[global-shortcut] %s was not released: %s\n", text.c_str(), done.error().c_str());
    }
  }
}

void GlobalShortcutPlugin::deliver(const platform::Accelerator& accelerator, platform::ShortcutState state) {
  Owner owner;
  {
    std::lock_guard lock(mutex_);
    auto it = owned_.find(accelerator.text());
    if (it == owned_.end()) return;
    owner = it->second;
  }
  auto app = app_.lock();
  if (!app) return;
  core::JsonValue payload = core::JsonValue::object();
  payload["shortcut"] = owner.text;
  payload["state"] = state == platform::ShortcutState::Pressed ? "Pressed" : "Released";
  (void)app->emit_to(owner.window, kGlobalShortcutEvent, payload);
}

GlobalShortcutPlugin::GlobalShortcutPlugin(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                                           std::weak_ptr<platform::Application> app)
    : shortcuts_(std::move(shortcuts)), app_(std::move(app)) {
  commands_["register"] = [this](PluginCall& call, const platform::IpcReply& reply) { change(call, reply, true); };
  commands_["unregister"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    change(call, reply, false);
  };
}

void GlobalShortcutPlugin::change(PluginCall& call, const platform::IpcReply& reply, bool registering) {
  auto texts = shortcut_texts(call);
  if (!texts) {
    reply.reject(std::move(texts.error()));
    return;
  }
  if (!shortcuts_) {
    reply.reject("global shortcuts are not available");
    return;
  }
  // A page may not grab plain keys desktop-wide: other programs would stop
  // getting them and the page would hear every press. Checked for the whole
  // list before anything is registered.
  if (registering) {
    for (const auto& text : *texts) {
      auto accelerator = platform::parse_accelerator(text);
      if (!accelerator) {
        reply.reject(std::move(accelerator.error()));
        return;
      }
      if ((accelerator->modifiers & ~unsigned{platform::kModShift}) == 0) {
        reply.reject(fmt::format("shortcut {} needs a modifier other than Shift", text));
        return;
      }
    }
  }
  // One by one; the first failure ends the call and names its shortcut.
  for (const auto& text : *texts) {
    auto done = registering ? register_one(text, call.request.window_label) : unregister_one(text);
    if (!done) {
      reply.reject(std::move(done.error()));
      return;
    }
  }
  reply.resolve(nullptr);
}

}  // namespace wendle::plugins
