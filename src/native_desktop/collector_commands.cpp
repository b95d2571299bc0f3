#include "native_desktop/collector_commands.h"

#include <unistd.h>

#include "context/context.h"
#include "native_desktop/commands.h"
#include "native_desktop/collector_control.h"
#include "native_desktop/collector_recent_events.h"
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

struct StartCollectorArgs {
  std::optional<native_desktop::CollectorStartRequest> request;
  static auto json_record() {
    return core::record<StartCollectorArgs>("StartCollectorArgs", core::field("request", &StartCollectorArgs::request));
  }
};
struct RecentEventsArgs {
  std::optional<std::uint64_t> limit;
  static auto json_record() {
    return core::record<RecentEventsArgs>("RecentEventsArgs", core::field("limit", &RecentEventsArgs::limit));
  }
};
struct AnalyzeTextArgs {
  std::string eventId;
  std::string analyzeText;
  static auto json_record() {
    return core::record<AnalyzeTextArgs>("AnalyzeTextArgs", core::field("eventId", &AnalyzeTextArgs::eventId),
                                         core::field("analyzeText", &AnalyzeTextArgs::analyzeText));
  }
};

}  // namespace

CommandList collector_commands() {
  // Start and stop wait for the old collector thread to finish its sample;
  // they run one at a time on their own queue, never on the caller's (main)
  // thread, and never overlap, so no started thread can lose its handle.
  constexpr Run kOnControl = run_on_queue("collector-control");
  // The analysis text waits for the store's lock (up to its busy time-out).
  constexpr Run kOnStore = run_on_queue("activity-store");
  CommandList list;

  list.push_back(command<StartCollectorArgs>("desktop_start_collector", kOnControl,
                                             [](CommandCall& call, const StartCollectorArgs& a) -> core::Result<core::JsonValue> {
                   auto services = call.state<platform::Services>();
                   if (!services->desktop_context || !services->permission_probes) {
                     return core::fail(std::string(kNoDesktopContext));
                   }
                   native_desktop::CollectorServices collector;
                   collector.desktop = services->desktop_context;
                   collector.permissions = services->permission_probes;
                   collector.clock = native_desktop::shared_real_clock();
                   collector.store_recovered = store_recovery_recorder(call.states());
                   return native_desktop::desktop_start_collector(*call.state<NativeDesktopState>(), a.request, collector,
                                                                  native_desktop_paths(call.states()));
                 }).uses<NativeDesktopState, platform::Services>());
  list.push_back(command("desktop_stop_collector", kOnControl, [](CommandCall& call) {
                   return native_desktop::desktop_stop_collector(*call.state<NativeDesktopState>());
                 }).uses<NativeDesktopState>());
  list.push_back(command("desktop_get_collector_status", kRunAsync, [](CommandCall& call) {
                   return native_desktop::desktop_get_collector_status(*call.state<NativeDesktopState>(),
                                                                       native_desktop_paths(call.states()));
                 }).uses<NativeDesktopState>());
  list.push_back(command<RecentEventsArgs>("desktop_list_recent_events", kRunAsync,
                                           [](CommandCall& call, const RecentEventsArgs& a) {
                   return native_desktop::desktop_list_recent_events(*call.state<NativeDesktopState>(), a.limit,
                                                                     native_desktop_paths(call.states()));
                 }).uses<NativeDesktopState>());
  list.push_back(command<AnalyzeTextArgs>("desktop_update_analyze_text", kOnStore,
                                          [](CommandCall& call, const AnalyzeTextArgs& a) {
                   return native_desktop::desktop_update_analyze_text(*call.state<NativeDesktopState>(), a.eventId,
                                                                      a.analyzeText, native_desktop_paths(call.states()));
                 }).uses<NativeDesktopState>());
  return list;
}

}  // namespace wendle
