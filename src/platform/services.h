#pragma once
// The desktop services that sit beside the application: menus and tray,
// dialogs, single instance, global shortcuts, notifications, opener, and the
// macOS-only services. Built once at start-up for the application's backend.
#include <memory>
#include <string>

#include "core/fd.h"
#include "core/result.h"
#include "platform/app_icons.h"
#include "platform/application.h"
#include "platform/appshot_desktop.h"
#include "platform/desktop_context.h"
#include "platform/dialogs.h"
#include "platform/global_shortcuts.h"
#include "platform/menus.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/permission_probes.h"
#include "platform/port_listeners.h"
#include "platform/screen_watch.h"
#include "platform/single_instance.h"
#include "platform/terminate_hook.h"
#include "platform/window_hooks.h"
#include "platform/workspace.h"

namespace platform {

struct Services {
  // Clicks on menu items reach the application's run-event handler as menu
  // item events; the menu's own event handler is already taken for that.
  std::shared_ptr<Menus> menus;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<GlobalShortcuts> global_shortcuts;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<TerminateHook> terminate_hook;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<WindowHooks> window_hooks;
  std::shared_ptr<PermissionProbes> permission_probes;
  // What the user is looking at: frontmost window, idle, power, screenshots.
  std::shared_ptr<DesktopContext> desktop_context;
  // Appshots: the front window, its picture and text, and the hotkey.
  std::shared_ptr<AppshotDesktop> appshot_desktop;
  std::shared_ptr<AppshotHotkeyTap> appshot_hotkey;
  // Application icons, as PNG.
  std::shared_ptr<AppIcons> app_icons;
  // The desktop's own settings panes; none where settings URLs are opened
  // with `open`, as macOS does.
  std::shared_ptr<SettingsPanes> settings_panes;
  // Who listens on a TCP port; none where the macOS form (lsof) is kept.
  PortListenerLookup port_listeners;
  // URLs are opened the macOS way, with the `open` program, rather than with
  // the desktop's opener.
  bool opens_urls_with_open_program = true;
  // The desktop's own checks behind the permission report; none where the
  // report reads the macOS privacy permissions.
  std::shared_ptr<DesktopPermissionChecks> permission_checks;
  // The pointer and the monitors for a thread of its own (the overlays'
  // follow loops); none where only the application's own calls read them.
  ScreenWatchOpener screen_watch;
};

struct ServicesOptions {
  std::string app_id = "com.halvard.keelwork";  // names the single-instance socket
  std::string app_name = "Tolvane";              // shown by the notification service
  // The window that carries the application menu where menus live in windows.
  std::string menu_window = "main";
  // The single-instance lock this process already holds, for the desktop's
  // single instance to keep (see take_instance_lock).
  std::shared_ptr<core::UniqueFd> held_instance_lock;
};

}  // namespace platform
