#pragma once
// The choice of platform backend, made once at start-up: the program entry is
// the only code that knows both the simulated and the real backend.
#include <memory>

#include "core/result.h"
#include "platform/app_icons.h"
#include "platform/application.h"
#include "platform/backend.h"
#include "platform/port_listeners.h"
#include "platform/services.h"

namespace platform {

namespace sim {
class SimAppIcons;
}

// The simulated backend's application icons, scripted by tests.
std::shared_ptr<sim::SimAppIcons> sim_app_icons();

// Builds the application on the calling thread, which becomes its main
// thread.
core::Result<std::shared_ptr<Application>> create_application(Backend backend);

// On the main thread: the desktop services for the application's backend.
core::Result<Services> create_services(const std::shared_ptr<Application>& app, const ServicesOptions& options = {});

// Application icons for the application's backend.
std::shared_ptr<AppIcons> create_app_icons(const std::shared_ptr<Application>& app);

// The desktop's own settings panes; none for the simulated backend, which
// opens settings URLs with `open` as macOS does.
std::shared_ptr<SettingsPanes> create_settings_panes(const std::shared_ptr<Application>& app);

// Whether URLs are opened the macOS way, with the `open` program: so on the
// simulated backend (and without an application); the real desktop uses its
// own opener.
bool opens_urls_with_open_program(const std::shared_ptr<Application>& app);

// Who listens on a TCP port: the kernel's tables on the real desktop; empty
// for the simulated backend, which keeps the macOS form (lsof).
PortListenerLookup create_port_listener_lookup(const std::shared_ptr<Application>& app);

}  // namespace platform
