/*
 * Registers system-wide shortcuts for pages and sends each press or release to the window that
 * owns the shortcut. Both commands turn their arguments into a list of texts and hand it to
 * PageShortcuts::change, which works through them one by one. Ownership is kept in owned_ under
 * the accelerator's canonical text, so different spellings of one shortcut share an entry. The
 * mutex guards only that map and is released before calls to the platform or the application.
 */
#include "shell_plugins/global_shortcut_plugin.h"

#include <cstdio>

namespace wendle::plugins {

namespace {

// "shortcut" (one text) or "shortcuts" (a list of texts); "shortcut" is read
// only when no list is given.
struct ShortcutArgs {
  // A list wins even when it is empty; the call then registers nothing and succeeds.
  std::optional<std::vector<std::string>> shortcuts;
  // Kept as raw JSON so that shortcut_texts can report a wrong type under the key "shortcut", and
  // so that it is ignored when a list is given.
  std::optional<core::JsonValue> shortcut;
  static auto json_record() {
    using R = ShortcutArgs;
    return core::record<R>("ShortcutArgs", core::field("shortcuts", &R::shortcuts),
                           core::field("shortcut", &R::shortcut));
  }
};

core::Result<std::vector<std::string>> shortcut_texts(const CommandCall& call, const ShortcutArgs& args) {
  if (args.shortcuts) return *args.shortcuts;
  if (!args.shortcut) {
    return core::fail(invalid_args_error("shortcut", call.args_name(), missing_key_reason(call.args_name(), "shortcut")));
  }
  auto one = core::read_json<std::string>(*args.shortcut);
  if (!one) return core::fail(invalid_args_error("shortcut", call.args_name(), one.error().text()));
  return std::vector<std::string>{std::move(*one)};
}

core::Result<core::JsonValue> change(CommandCall& call, const ShortcutArgs& args, bool registering) {
  auto texts = shortcut_texts(call, args);
  WENDLE_TRY(texts);
  if (auto done = call.state<PageShortcuts>()->change(*texts, call.window_label(), registering); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return core::JsonValue(nullptr);
}

}  // namespace

// The system is asked first and the owner recorded after, so a refused shortcut leaves no entry
// behind. A press that arrives between the two steps finds no owner and is dropped by deliver.
core::Status PageShortcuts::register_one(const std::string& text, const std::string& window) {
  auto accelerator = platform::parse_accelerator(text);
  WENDLE_TRY(accelerator);
  // The callback holds only a weak pointer: this object owns shortcuts_, so a strong one kept
  // there would form a cycle. It also means the object must be held by a shared_ptr, or the lock
  // in the callback yields nothing and no press is delivered.
  std::weak_ptr<PageShortcuts> weak = weak_from_this();
  auto registered = shortcuts_->register_shortcut(
      *accelerator, [weak](const platform::Accelerator& a, platform::ShortcutState state) {
        if (auto self = weak.lock()) self->deliver(a, state);
      });
  if (!registered) return registered;
  std::lock_guard lock(mutex_);
  // The key is the canonical text, which deliver looks up; the page's own spelling is kept beside
  // it for the event.
  owned_[accelerator->text()] = Owner{text, window};
  return core::ok();
}

core::Status PageShortcuts::unregister_one(const std::string& text) {
  auto accelerator = platform::parse_accelerator(text);
  WENDLE_TRY(accelerator);
  {
    std::lock_guard lock(mutex_);
    if (!owned_.contains(accelerator->text())) return core::fail("{} is not registered", text);
  }
  // Called without the lock. The entry is erased only after the system let the shortcut go, so
  // after a failure it is still owned and can be unregistered again.
  if (auto done = shortcuts_->unregister_shortcut(*accelerator); !done) return done;
  std::lock_guard lock(mutex_);
  owned_.erase(accelerator->text());
  return core::ok();
}

// Takes the window's entries out of the map first, then releases them with the system outside the
// lock. From the moment they are gone, deliver ignores their presses.
void PageShortcuts::page_ended(std::string_view label) {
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
    // One shortcut that fails to parse or to release does not keep the others from being released.
    if (!accelerator) continue;
    if (auto done = shortcuts_->unregister_shortcut(*accelerator); !done) {
      std::fprintf(stderr, "[global-shortcut] %s was not released: %s\n", text.c_str(), done.error().text().c_str());
    }
  }
}

void PageShortcuts::deliver(const platform::Accelerator& accelerator, platform::ShortcutState state) {
  Owner owner;
  {
    std::lock_guard lock(mutex_);
    auto it = owned_.find(accelerator.text());
    if (it == owned_.end()) return;
    // Copied, since the entry may be erased by another thread once the lock is released.
    owner = it->second;
  }
  auto app = app_.lock();
  if (!app) return;
  core::JsonValue payload = core::JsonValue::object();
  // The page gets the text it registered, not the canonical one, so it can compare it with its
  // own.
  payload["shortcut"] = owner.text;
  payload["state"] = state == platform::ShortcutState::Pressed ? "Pressed" : "Released";
  (void)app->emit_to(owner.window, kGlobalShortcutEvent, payload);
}

PageShortcuts::PageShortcuts(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                             std::weak_ptr<platform::Application> app)
    : shortcuts_(std::move(shortcuts)), app_(std::move(app)) {}

core::Status PageShortcuts::change(const std::vector<std::string>& texts, const std::string& window,
                                   bool registering) {
  if (!shortcuts_) return core::fail("global shortcuts are not available");
  // A page may not grab plain keys desktop-wide: other programs would stop
  // getting them and the page would hear every press. Checked for the whole
  // list before anything is registered.
  if (registering) {
    for (const auto& text : texts) {
      auto accelerator = platform::parse_accelerator(text);
      WENDLE_TRY(accelerator);
      // Clearing the Shift bit leaves 0 both for no modifier and for Shift alone, and both are
      // refused. Shift together with another modifier leaves that other bit set and passes.
      if ((accelerator->modifiers & ~unsigned{platform::kModShift}) == 0) {
        return core::fail("shortcut {} needs a modifier other than Shift", text);
      }
    }
  }
  // One by one; the first failure ends the call and names its shortcut.
  for (const auto& text : texts) {
    // There is no rollback: if the second of three texts fails here, the first stays registered
    // and the third is not tried.
    auto done = registering ? register_one(text, window) : unregister_one(text);
    if (!done) return done;
  }
  return core::ok();
}

CommandList global_shortcut_plugin_commands() {
  CommandList list;
  // Both commands share one handler; the lambdas differ only in the flag that chooses between
  // registering and unregistering.
  list.push_back(plugin_command<ShortcutArgs>(
                     "global-shortcut", "register", kRunInline,
                     [](CommandCall& call, const ShortcutArgs& args) { return change(call, args, true); },
                     kServicePluginArguments)
                     .uses<PageShortcuts>());
  list.push_back(plugin_command<ShortcutArgs>(
                     "global-shortcut", "unregister", kRunInline,
                     [](CommandCall& call, const ShortcutArgs& args) { return change(call, args, false); },
                     kServicePluginArguments)
                     .uses<PageShortcuts>());
  return list;
}

}  // namespace wendle::plugins
