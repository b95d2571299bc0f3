#pragma once
// The choice of platform backend, made once at start-up: the program entry is
// the only code that knows both the simulated and the real backend. What the
// chosen backend makes is handed down in the services; nothing asks again
// which backend it is.
#include <memory>

#include "core/result.h"
#include "platform/application.h"
#include "platform/backend.h"
#include "platform/services.h"

namespace platform {

// Builds the application on the calling thread, which becomes its main
// thread.
core::Result<std::shared_ptr<Application>> create_application(Backend backend);

// On the main thread: the desktop services of `backend` for the application
// that create_application(backend) built, with its application icons,
// settings panes, port-listener lookup and way of opening URLs.
core::Result<Services> create_services(Backend backend, const std::shared_ptr<Application>& app,
                                       const ServicesOptions& options = {});

}  // namespace platform
