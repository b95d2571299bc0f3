#pragma once
// Module "global-shortcut": system-wide shortcuts that a page registers and
// unregisters; each press and release reaches the page that registered the
// shortcut as the page event "global-shortcut".
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/application.h"
#include "platform/global_shortcuts.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

inline constexpr std::string_view kGlobalShortcutEvent = "global-shortcut";

class GlobalShortcutPlugin final : public PluginModule,
                                   public std::enable_shared_from_this<GlobalShortcutPlugin> {
 public:
  GlobalShortcutPlugin(std::shared_ptr<platform::GlobalShortcuts> shortcuts, std::weak_ptr<platform::Application> app);
  std::string_view name() const override { return "global-shortcut"; }
  // The page's shortcuts are released with it.
  void page_ended(std::string_view label) override;

 private:
  struct Owner {
    std::string text;    // as the page wrote it
    std::string window;  // the page's window
  };
  void change(PluginCall& call, const platform::IpcReply& reply, bool registering);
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

}  // namespace wendle::plugins
