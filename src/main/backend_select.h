#pragma once
// The choice of platform backend, made once at start-up: the program entry is
// the only code that knows both the simulated and the real backend.
#include <memory>

#include "core/result.h"
#include "platform/application.h"
#include "platform/backend.h"
#include "platform/services.h"

namespace platform {

// Builds the application on the calling thread, which becomes its main
// thread.
core::Result<std::shared_ptr<Application>> create_application(Backend backend);

// On the main thread: the desktop services for the application's backend.
core::Result<Services> create_services(const std::shared_ptr<Application>& app, const ServicesOptions& options = {});

}  // namespace platform
