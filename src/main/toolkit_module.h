#pragma once
// The program's toolkit module: the backends' applications and services (GTK
// and WebKit on Linux) and the "--notify-only" notification centre, built as a shared
// module beside the program and loaded into the process when first needed.
// The program itself links neither GTK nor WebKit, so its start-up steps that
// need no window (the single-instance lock, the web server's launch) run
// before the dynamic loader has mapped and relocated them. The module takes
// core, platform and their Linux base from the program: each exists once in
// the process.
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "platform/application.h"
#include "platform/backend.h"
#include "platform/notifications.h"
#include "platform/services.h"

namespace wendle {

inline constexpr std::string_view kToolkitModuleFile = "libkeelwork-wendle-toolkit.so";
inline constexpr int kToolkitEntryVersion = 2;

struct ToolkitEntry {
  int version = kToolkitEntryVersion;
  core::Result<std::shared_ptr<platform::Application>> (*create_application)(platform::Backend backend);
  core::Result<platform::Services> (*create_services)(platform::Backend backend,
                                                       const std::shared_ptr<platform::Application>& app,
                                                       const platform::ServicesOptions& options);
  // The notification centre of the "--notify-only" mode; the program posts on it.
  core::Result<std::shared_ptr<platform::Notifications>> (*notify_only_notification_centre)();
};

// The module beside the running program, loaded once; it stays loaded for
// the life of the process.
core::Result<const ToolkitEntry*> toolkit_module();

}  // namespace wendle

extern "C" const wendle::ToolkitEntry* wendle_toolkit_entry();
