#pragma once
// The simulated services wired to a simulated application, with their
// concrete types for tests to script.
#include <memory>

#include "platform/services.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_app_icons.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_appshot_desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_desktop_context.h"
#include "platform/sim/sim_dialogs.h"
#include "platform/sim/sim_global_shortcuts.h"
#include "platform/sim/sim_menus.h"
#include "platform/sim/sim_notifications.h"
#include "platform/sim/sim_opener.h"
#include "platform/sim/sim_single_instance.h"

namespace platform::sim {

struct SimServices {
  std::shared_ptr<SimMenus> menus;
  std::shared_ptr<SimDialogs> dialogs;
  std::shared_ptr<SimInstanceBus> instance_bus;
  std::shared_ptr<SimSingleInstance> single_instance;
  std::shared_ptr<SimGlobalShortcuts> global_shortcuts;
  std::shared_ptr<SimNotifications> notifications;
  std::shared_ptr<SimOpener> opener;
  std::shared_ptr<SimTerminateHook> terminate_hook;
  std::shared_ptr<SimWorkspace> workspace;
  std::shared_ptr<SimWindowHooks> window_hooks;
  std::shared_ptr<PermissionProbesSim> permission_probes;
  std::shared_ptr<SimDesktopContext> desktop_context;
  std::shared_ptr<SimAppshotDesktop> appshot_desktop;
  std::shared_ptr<SimAppshotHotkeyTap> appshot_hotkey;
  std::shared_ptr<SimAppIcons> app_icons;

  // Settings panes and port listeners are left out: the simulated desktop
  // keeps the macOS forms (`open`, lsof).
  Services services() const;
};

// Menu clicks become the application's menu item events; later launches
// reach the single instance's handler on the application's main thread. A
// bus shared by several calls plays several processes of one user.
SimServices make_sim_services(const std::shared_ptr<SimApplication>& app,
                              std::shared_ptr<SimInstanceBus> bus = nullptr);

}  // namespace platform::sim
