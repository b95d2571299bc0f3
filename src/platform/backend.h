#pragma once
// Which implementation of the platform layer the process uses, chosen once at
// start-up: "linux" (GTK and WebKitGTK) for the real shell, "sim" for tests
// and headless runs.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/application.h"

namespace platform {

enum class Backend { linux_gtk, sim };

inline constexpr std::string_view kBackendEnvVar = "WENDLE_PLATFORM";

core::Result<Backend> parse_backend(std::string_view name);
std::string_view backend_name(Backend backend);
// `WENDLE_PLATFORM` when set, else `fallback`.
core::Result<Backend> backend_from_environment(Backend fallback);

// The application and its services for a backend are built by the program
// entry (main/backend_select.h), the one place that knows every backend.

}  // namespace platform
