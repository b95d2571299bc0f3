#include "native_desktop/service_commands.h"

#include "native_app_icon/app_icon.h"
#include "native_desktop/permission_report.h"
#include "native_notification/notification_post.h"
#include "platform/services.h"
#include "shell_records/shell_states.h"

namespace wendle {
namespace {

constexpr std::string_view kShellNotReady = "the desktop shell is not set up";

BlockingStatus blocking_pool(const CommandCall& call) {
  return [pool = call.state<BlockingPool>()](std::function<core::Status()> step) -> core::Result<core::Status> {
    core::Status outcome = core::ok();
    WENDLE_TRY(pool->run([&] { outcome = step(); }));
    return outcome;
  };
}

const platform::Services& services_of(const CommandCall& call) { return *call.state<platform::Services>(); }

}  // namespace

namespace {

struct OpenSettingsArgs {
  OpenSystemSettingsRequest request;
  static auto json_record() {
    return core::record<OpenSettingsArgs>("OpenSettingsArgs", core::field("request", &OpenSettingsArgs::request));
  }
};
struct AppIconArgs {
  std::string query;
  std::optional<std::uint32_t> size;
  static auto json_record() {
    return core::record<AppIconArgs>("AppIconArgs", core::field("query", &AppIconArgs::query),
                                     core::field("size", &AppIconArgs::size));
  }
};
struct PostNotificationArgs {
  std::string title;
  std::string body;
  std::optional<std::string> id;
  static auto json_record() {
    using R = PostNotificationArgs;
    return core::record<R>("PostNotificationArgs", core::field("title", &R::title), core::field("body", &R::body),
                           core::field("id", &R::id));
  }
};
struct RetractNotificationArgs {
  std::string id;
  static auto json_record() {
    return core::record<RetractNotificationArgs>("RetractNotificationArgs",
                                                 core::field("id", &RetractNotificationArgs::id));
  }
};

}  // namespace

CommandList desktop_service_commands(DesktopCommandOptions options) {
  if (!options.executable_path) options.executable_path = own_executable_path;
  auto exe = options.executable_path;
  using Answer = core::Result<core::JsonValue>;
  CommandList list;

  list.push_back(command("desktop_get_capabilities", kRunAsync, [](CommandCall& call) -> Answer {
                   return desktop_get_capabilities(services_of(call).permission_checks.get());
                 }).uses<platform::Services>());
  list.push_back(command("desktop_get_permission_status", kRunAsync, [](CommandCall& call) -> Answer {
                   PermissionReportInputs inputs;
                   inputs.probes = services_of(call).permission_probes.get();
                   inputs.checks = services_of(call).permission_checks.get();
                   inputs.clock = call.state<ShellClock>()->clock.get();
                   return desktop_get_permission_status(inputs);
                 }).uses<platform::Services, ShellClock>());
  list.push_back(command("desktop_request_microphone_permission", kRunInline, [](CommandCall& call) -> Answer {
                   return core::JsonValue(desktop_request_microphone_permission(
                       read_tcc_microphone_auth, services_of(call).permission_checks.get()));
                 }).uses<platform::Services>());
  list.push_back(command<OpenSettingsArgs>("desktop_open_system_settings", kRunInline,
                                           [](CommandCall& call, const OpenSettingsArgs& a) -> Answer {
                   // The simulated desktop keeps the macOS form: `open` with the URL.
                   std::shared_ptr<platform::SettingsPanes> panes = services_of(call).settings_panes;
                   return desktop_open_system_settings(a.request.kind, [&](std::string_view url) -> core::Status {
                     if (panes) return panes->open_pane(url);
                     return open_settings_url_with_open_program(url);
                   });
                 }).uses<platform::Services>());
  list.push_back(command<AppIconArgs>("desktop_get_app_icon", kRunAsync, [](CommandCall& call, const AppIconArgs& a) -> Answer {
                   if (!call.app()) return core::fail(std::string(kShellNotReady));
                   std::shared_ptr<platform::AppIcons> icons = services_of(call).app_icons;
                   if (!icons) return core::fail("application icons are not available");
                   const double size = clamp_icon_size(a.size);
                   std::optional<core::Result<AppIconAnswer>> answer;
                   auto done = call.state<BlockingPool>()->run(
                       [&] { answer = resolve_app_icon_data_url(*icons, a.query, size); });
                   if (!done) return core::fail("app icon blocking job failed to join: {}", done.error());
                   if (!*answer) return std::unexpected(std::move(answer->error()));
                   return app_icon_json(**answer);
                 }).uses<platform::Services, BlockingPool>());
  list.push_back(command<PostNotificationArgs>("post_system_notification", kRunAsync,
                                               [exe](CommandCall& call, const PostNotificationArgs& a) -> Answer {
                   return notification_result_json(post_system_notification(
                       services_of(call).notifications, exe(), a.title, a.body, a.id, blocking_pool(call)));
                 }).uses<platform::Services, BlockingPool>());
  list.push_back(command<RetractNotificationArgs>("retract_system_notification", kRunAsync,
                                                  [exe](CommandCall& call, const RetractNotificationArgs& a) -> Answer {
                   return notification_result_json(retract_system_notification(services_of(call).notifications, exe(),
                                                                               a.id, blocking_pool(call)));
                 }).uses<platform::Services, BlockingPool>());
  return list;
}

}  // namespace wendle
