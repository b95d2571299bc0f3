#include "main/collector_commands.h"

#include <unistd.h>

#include "context/context.h"
#include "main/desktop_context_commands.h"
#include "main/router_records.h"
#include "native_desktop/collector_control.h"
#include "native_desktop/collector_recent_events.h"
#include "native_desktop/voice_serial_queue.h"
#include "platform/services.h"
#include "shell_records/shell_event_log.h"

namespace wendle {
namespace {

// A recovered activity store goes to the shell's event log.
std::function<void(const native_desktop::StoreRecovery&)> store_recovery_recorder(const StateRegistry& states) {
  ShellIdentity identity;
  if (auto context = states.get<Context>()) {
    identity = ShellIdentity{context->config.identifier, context->config.version, context->config.product_name};
  }
  return [identity](const native_desktop::StoreRecovery& recovery) {
    nlohmann::json record =
        shell_app_event_frame(identity, "warn", "desktop-activity-store-recovered", recovery.message);
    record["details"] = {{"damagedPath", native_desktop::path_to_lossy_string(recovery.damaged_path)},
                         {"restoredEvents", recovery.restored_events}};
    record["pid"] = static_cast<std::int64_t>(::getpid());
    append_shell_event_line(identity, std::move(record));
  };
}

}  // namespace

void set_collector_command_handlers(CommandHandlers& handlers) {
  // Start and stop wait for the old collector thread to finish its sample;
  // they run one at a time on their own worker, never on the caller's (main)
  // thread, and never overlap, so no started thread can lose its handle.
  auto control_queue = std::make_shared<native_desktop::SerialQueue>("collector-control");
  CommandExecutor on_control = [control_queue](std::function<void()> task) { control_queue->submit(std::move(task)); };
  // The analysis text waits for the store's lock (up to its busy time-out).
  auto store_queue = std::make_shared<native_desktop::SerialQueue>("activity-store");
  CommandExecutor on_store = [store_queue](std::function<void()> task) { store_queue->submit(std::move(task)); };

  handlers.set(
      "desktop_start_collector",
      [](CommandArgs& args) -> core::Result<core::JsonValue> {
        auto services = args.states().get<platform::Services>();
        if (!services || !services->desktop_context || !services->permission_probes) {
          return core::fail(std::string(kNoDesktopContext));
        }
        native_desktop::CollectorServices collector;
        collector.desktop = services->desktop_context;
        collector.permissions = services->permission_probes;
        collector.clock = native_desktop::shared_real_clock();
        collector.store_recovered = store_recovery_recorder(args.states());
        return native_desktop::desktop_start_collector(*args.state<NativeDesktopState>(), args.optional<CollectorStartRequest>("request"),
                                                       collector, native_desktop_paths(args.states()));
      },
      on_control);
  handlers.set(
      "desktop_stop_collector",
      [](CommandArgs& args) { return native_desktop::desktop_stop_collector(*args.state<NativeDesktopState>()); },
      on_control);
  handlers.set("desktop_get_collector_status", [](CommandArgs& args) {
    return native_desktop::desktop_get_collector_status(*args.state<NativeDesktopState>(), native_desktop_paths(args.states()));
  });
  handlers.set("desktop_list_recent_events", [](CommandArgs& args) {
    return native_desktop::desktop_list_recent_events(*args.state<NativeDesktopState>(),
                                                      args.optional<std::uint64_t>("limit"), native_desktop_paths(args.states()));
  });
  handlers.set(
      "desktop_update_analyze_text",
      [](CommandArgs& args) {
        return native_desktop::desktop_update_analyze_text(*args.state<NativeDesktopState>(),
                                                           args.get<std::string>("eventId"),
                                                           args.get<std::string>("analyzeText"), native_desktop_paths(args.states()));
      },
      on_store);
}

}  // namespace wendle
