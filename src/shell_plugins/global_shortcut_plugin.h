#pragma once
// Module "global-shortcut": system-wide shortcuts that a page registers and
// unregisters; each press and release reaches the page that registered the
// shortcut as the page event "global-shortcut".
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/global_shortcuts.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

inline constexpr std::string_view kGlobalShortcutEvent = "global-shortcut";

// A managed state: the shortcuts pages registered, each with its page.
class PageShortcuts : public std::enable_shared_from_this<PageShortcuts> {
 public:
  PageShortcuts(std::shared_ptr<platform::GlobalShortcuts> shortcuts, std::weak_ptr<platform::Application> app);

  // Registers (or unregisters) every text for the page in `window`; the first
  // failure ends it and names its shortcut.
  core::Status change(const std::vector<std::string>& texts, const std::string& window, bool registering);
  // The page's shortcuts are released with it.
  void page_ended(std::string_view label);

 private:
  struct Owner {
    std::string text;    // as the page wrote it
    std::string window;  // the page's window
  };
  core::Status register_one(const std::string& text, const std::string& window);
  core::Status unregister_one(const std::string& text);
  void deliver(const platform::Accelerator& accelerator, platform::ShortcutState state);

  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  std::weak_ptr<platform::Application> app_;
  std::mutex mutex_;
  // Canonical text -> the page that registered it. Only these may be
  // unregistered here: the shell's own hotkeys are not the pages' to take.
  std::map<std::string, Owner> owned_;
};

// "plugin:global-shortcut|...": uses PageShortcuts.
CommandList global_shortcut_plugin_commands();

}  // namespace wendle::plugins
