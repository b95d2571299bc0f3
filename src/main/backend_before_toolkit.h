#pragma once
// The desktop backend's parts that the program runs before it loads its
// toolkit module: they need no GTK, WebKit or X11.
#include <string>

#include "core/fd.h"
#include "core/result.h"
#include "platform/services.h"

namespace platform {

// The single-instance lock of `app_id`, as the desktop's single instance
// takes it; an invalid descriptor while another process holds it.
core::Result<core::UniqueFd> take_desktop_instance_lock(const std::string& app_id);

// The services the web server's bring-up reads: the port's listeners from the
// kernel's tables and the permission probes.
void add_desktop_services_before_toolkit(Services& services);

}  // namespace platform
