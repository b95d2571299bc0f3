/*
 * Creates one simulated object for each service and ties the menus and the single instance to an
 * application through weak pointers. Tests keep the concrete types, while services() hands the
 * same objects on as the general set, so what a test scripts is what the program sees.
 */
#include "platform/sim/sim_services.h"

namespace platform::sim {

Services SimServices::services() const {
  // Matched by position: the order has to follow the fields of Services. The instance bus is not
  // passed on.
  return Services{menus,        dialogs,        single_instance, global_shortcuts, notifications,
                  opener,       terminate_hook, workspace,       window_hooks,     permission_probes,
                  desktop_context, appshot_desktop, appshot_hotkey, app_icons};
}

SimServices make_sim_services(const std::shared_ptr<SimApplication>& app, std::shared_ptr<SimInstanceBus> bus) {
  SimServices s;
  // Weak, so the callbacks do not keep the application alive; once it is gone, clicks and launch
  // tasks are dropped.
  std::weak_ptr<SimApplication> weak = app;
  s.menus = std::make_shared<SimMenus>();
  s.menus->set_menu_event_handler([weak](const std::string& id) {
    if (auto a = weak.lock()) a->play_menu_item(id);
  });
  s.dialogs = std::make_shared<SimDialogs>();
  // Without a bus from the caller this set gets its own and shares no launches with other sets.
  s.instance_bus = bus ? std::move(bus) : std::make_shared<SimInstanceBus>();
  s.single_instance = std::make_shared<SimSingleInstance>(s.instance_bus, [weak](std::function<void()> task) {
    if (auto a = weak.lock()) (void)a->post_to_main(std::move(task));
  });
  s.global_shortcuts = std::make_shared<SimGlobalShortcuts>();
  s.notifications = std::make_shared<SimNotifications>();
  s.opener = std::make_shared<SimOpener>();
  s.terminate_hook = std::make_shared<SimTerminateHook>();
  s.workspace = std::make_shared<SimWorkspace>();
  s.window_hooks = std::make_shared<SimWindowHooks>();
  s.permission_probes = std::make_shared<PermissionProbesSim>();
  s.desktop_context = std::make_shared<SimDesktopContext>();
  s.app_icons = std::make_shared<SimAppIcons>();
  s.appshot_desktop = std::make_shared<SimAppshotDesktop>();
  s.appshot_hotkey = std::make_shared<SimAppshotHotkeyTap>();
  return s;
}

}  // namespace platform::sim
