#include "main/backend_select.h"

#include "platform/linux/app_icons_gtk.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/port_listeners_proc.h"
#include "platform/sim/sim_app_icons.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"

namespace platform {

core::Result<std::shared_ptr<Application>> create_application(Backend backend) {
  if (backend == Backend::sim) return std::shared_ptr<Application>(sim::SimApplication::create());
  return linux_gtk::create_linux_application();
}

core::Result<Services> create_services(const std::shared_ptr<Application>& app, const ServicesOptions& options) {
  if (!app) return core::fail("no application");
  if (auto sim_app = std::dynamic_pointer_cast<sim::SimApplication>(app)) return sim::make_sim_services(sim_app).services();
  return linux_gtk::create_linux_services(app, options);
}

std::shared_ptr<AppIcons> create_app_icons(const std::shared_ptr<Application>& app) {
  if (!app) return nullptr;
  if (std::dynamic_pointer_cast<sim::SimApplication>(app)) return sim_app_icons();
  return linux_gtk::make_app_icons();
}

std::shared_ptr<SettingsPanes> create_settings_panes(const std::shared_ptr<Application>& app) {
  if (!app || std::dynamic_pointer_cast<sim::SimApplication>(app)) return nullptr;
  return linux_gtk::make_settings_panes();
}

bool opens_urls_with_open_program(const std::shared_ptr<Application>& app) {
  return !app || std::dynamic_pointer_cast<sim::SimApplication>(app) != nullptr;
}

PortListenerLookup create_port_listener_lookup(const std::shared_ptr<Application>& app) {
  if (!app || std::dynamic_pointer_cast<sim::SimApplication>(app)) return nullptr;
  return [](std::uint16_t port) { return linux_gtk::proc_port_listeners(port); };
}

std::shared_ptr<sim::SimAppIcons> sim_app_icons() {
  // One scriptable set for the process's simulated desktop.
  static const auto icons = std::make_shared<sim::SimAppIcons>();
  return icons;
}

}  // namespace platform
