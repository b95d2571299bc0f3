#include "main/backend_before_toolkit.h"

#include "platform/linux/permission_probes_linux.h"
#include "platform/linux/port_listeners_proc.h"
#include "platform/linux/single_instance_socket.h"

namespace platform {

core::Result<core::UniqueFd> take_desktop_instance_lock(const std::string& app_id) {
  return linux_gtk::take_instance_lock(app_id);
}

void add_desktop_services_before_toolkit(Services& services) {
  services.port_listeners = [](std::uint16_t port) { return linux_gtk::proc_port_listeners(port); };
  services.permission_probes = linux_gtk::make_permission_probes();
}

}  // namespace platform
