#pragma once
// Whether a session bus is named for this process. Where neither variable
// names one, asking GLib for the session bus would start one (an
// autolaunched daemon) just to find nothing on it.
#include <filesystem>
#include <system_error>

#include "core/env.h"

namespace platform::linux_gtk {

inline bool session_bus_configured() {
  if (core::env_get_nonempty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const auto runtime = core::env_get_nonempty("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime && std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ignored);
}

}  // namespace platform::linux_gtk
