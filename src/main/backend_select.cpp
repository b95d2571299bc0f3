#include "main/backend_select.h"

#include "platform/linux/app_icons_gtk.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/port_listeners_proc.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"

namespace platform {

core::Result<std::shared_ptr<Application>> create_application(Backend backend) {
  if (backend == Backend::sim) return std::shared_ptr<Application>(sim::SimApplication::create());
  return linux_gtk::create_linux_application();
}

core::Result<Services> create_services(Backend backend, const std::shared_ptr<Application>& app,
                                       const ServicesOptions& options) {
  if (!app) return core::fail("no application");
  if (backend == Backend::sim) {
    auto sim_app = std::dynamic_pointer_cast<sim::SimApplication>(app);
    if (!sim_app) return core::fail("the simulated services need the simulated application");
    return sim::make_sim_services(std::move(sim_app)).services();
  }
  auto services = linux_gtk::create_linux_services(app, options);
  if (!services) return services;
  services->app_icons = linux_gtk::make_app_icons();
  services->settings_panes = linux_gtk::make_settings_panes();
  // The kernel's tables, at a fraction of an lsof run.
  services->port_listeners = [](std::uint16_t port) { return linux_gtk::proc_port_listeners(port); };
  services->opens_urls_with_open_program = false;
  return services;
}

}  // namespace platform
