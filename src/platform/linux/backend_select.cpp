#include "platform/backend.h"
#include "platform/sim/sim_application.h"

namespace platform {

core::Result<std::shared_ptr<Application>> create_application(Backend backend) {
  if (backend == Backend::sim) return std::shared_ptr<Application>(sim::SimApplication::create());
  return core::fail("the linux platform backend is not available in this build");
}

}  // namespace platform
