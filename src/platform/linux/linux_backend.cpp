/*
 * Creates the GTK application, returning a failure to the caller, and hands it out as the base
 * type.
 */
#include "platform/linux/linux_backend.h"

#include "platform/linux/linux_application.h"

namespace platform::linux_gtk {

core::Result<std::shared_ptr<Application>> create_linux_application() {
  auto app = LinuxApplication::create();
  WENDLE_TRY(app);
  return std::shared_ptr<Application>(std::move(*app));
}

}  // namespace platform::linux_gtk
