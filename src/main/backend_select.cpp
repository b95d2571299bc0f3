#include "main/backend_select.h"

#include "platform/linux/linux_backend.h"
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

}  // namespace platform
