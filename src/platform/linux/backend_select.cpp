#include "platform/backend.h"
#include "platform/linux/linux_application.h"
#include "platform/sim/sim_application.h"

namespace platform {

core::Result<std::shared_ptr<Application>> create_application(Backend backend) {
  if (backend == Backend::sim) return std::shared_ptr<Application>(sim::SimApplication::create());
  auto app = linux_gtk::LinuxApplication::create();
  if (!app) return std::unexpected(app.error());
  return std::shared_ptr<Application>(std::move(*app));
}

}  // namespace platform
