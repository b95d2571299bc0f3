// The entry of the toolkit module (see toolkit_module.h).
#include "main/backend_select.h"
#include "main/notify_only_backend.h"
#include "main/toolkit_module.h"

extern "C" __attribute__((visibility("default"))) const wendle::ToolkitEntry* wendle_toolkit_entry() {
  static const wendle::ToolkitEntry entry{
      wendle::kToolkitEntryVersion,
      [](platform::Backend backend) { return platform::create_application(backend); },
      [](platform::Backend backend, const std::shared_ptr<platform::Application>& app,
         const platform::ServicesOptions& options) { return platform::create_services(backend, app, options); },
      [] { return wendle::notify_only_notification_centre(); },
  };
  return &entry;
}
