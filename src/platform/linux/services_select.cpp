#include "platform/services.h"
#include "platform/sim/sim_services.h"

namespace platform {

core::Result<Services> create_services(const std::shared_ptr<Application>& app, const ServicesOptions&) {
  if (!app) return core::fail("no application");
  if (auto sim_app = std::dynamic_pointer_cast<sim::SimApplication>(app)) return sim::make_sim_services(sim_app).services();
  return core::fail("no services for the {} platform backend", app->backend_name());
}

}  // namespace platform
