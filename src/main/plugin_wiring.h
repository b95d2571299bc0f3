#pragma once
// The shell's plug-in modules, built over the shell's platform services and
// registered before the first page call can arrive.
#include <memory>

#include "shell_plugins/plugin_module.h"

namespace wendle {

struct DesktopShell;

// Every module the shell registers.
std::shared_ptr<plugins::PluginRegistry> make_shell_plugins(DesktopShell& shell);

// The modules over the application, its windows and the event bus
// (event, window, webview, app, path, process, resources).
void add_core_plugins(plugins::PluginRegistry& registry, DesktopShell& shell);

// The modules over the desktop services (dialog, opener, notification,
// global-shortcut, updater).
void add_service_plugins(plugins::PluginRegistry& registry, DesktopShell& shell);

}  // namespace wendle
