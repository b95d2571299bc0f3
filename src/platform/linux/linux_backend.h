#pragma once
// The real backend as the program entry builds it; no GTK type appears here,
// so the entry can choose between backends without seeing either's insides.
#include <memory>

#include "core/result.h"
#include "platform/application.h"
#include "platform/services.h"

namespace platform::linux_gtk {

// The GTK and WebKitGTK application, built on the calling thread, which
// becomes its main thread.
core::Result<std::shared_ptr<Application>> create_linux_application();

// The desktop services of an application made by `create_linux_application`;
// on the main thread. Any other application is refused.
core::Result<Services> create_linux_services(const std::shared_ptr<Application>& app, const ServicesOptions& options);

}  // namespace platform::linux_gtk
