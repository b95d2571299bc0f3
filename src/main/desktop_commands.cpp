#include "main/desktop_commands.h"

#include "main/async_runtime.h"
#include "main/backend_select.h"
#include "main/router_records.h"
#include "native_app_icon/app_icon.h"
#include "native_desktop/permission_report.h"
#include "native_notification/notification_post.h"

namespace wendle {
namespace {

constexpr std::string_view kShellNotReady = "the desktop shell is not set up";

BlockingStatus blocking_pool() {
  return [](std::function<core::Status()> step) { return shell_async_runtime().run_blocking(std::move(step)); };
}

}  // namespace

void set_desktop_service_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime,
                                          DesktopCommandOptions options) {
  if (!options.executable_path) options.executable_path = own_executable_path;
  auto exe = options.executable_path;

  handlers.set("desktop_get_capabilities",
               [](CommandArgs&) -> core::Result<core::JsonValue> { return desktop_get_capabilities(); });
  handlers.set("desktop_get_permission_status", [runtime](CommandArgs&) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    PermissionReportInputs inputs;
    if (rt) inputs.probes = rt->services.permission_probes.get();
    if (rt && rt->clock) inputs.clock = rt->clock.get();
    return desktop_get_permission_status(inputs);
  });
  handlers.set("desktop_request_microphone_permission", [](CommandArgs&) -> core::Result<core::JsonValue> {
    return core::JsonValue(desktop_request_microphone_permission());
  });
  handlers.set("desktop_open_system_settings", [runtime](CommandArgs& args) -> core::Result<core::JsonValue> {
    const auto& request = args.get<OpenSystemSettingsRequest>("request");
    auto rt = runtime.lock();
    // The simulated desktop keeps the macOS form: `open` with the URL.
    std::shared_ptr<platform::SettingsPanes> panes = rt ? platform::create_settings_panes(rt->app) : nullptr;
    return desktop_open_system_settings(request.kind, [&](std::string_view url) -> core::Status {
      if (panes) return panes->open_pane(url);
      return open_settings_url_with_open_program(url);
    });
  });
  handlers.set("desktop_get_app_icon", [runtime](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    if (!rt || !rt->app) return core::fail(std::string(kShellNotReady));
    std::shared_ptr<platform::AppIcons> icons = platform::create_app_icons(rt->app);
    if (!icons) return core::fail("application icons are not available");
    std::string query = args.get<std::string>("query");
    const double size = clamp_icon_size(args.optional<std::uint32_t>("size"));
    auto answer = shell_async_runtime().run_blocking(
        [icons, query, size] { return resolve_app_icon_data_url(*icons, query, size); });
    if (!answer) return core::fail("app icon blocking job failed to join: {}", answer.error());
    if (!*answer) return std::unexpected(std::move(answer->error()));
    return app_icon_json(**answer);
  });
  handlers.set("post_system_notification", [runtime, exe](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    auto centre = rt ? rt->services.notifications : nullptr;
    return notification_result_json(post_system_notification(centre, exe(), args.get<std::string>("title"),
                                                             args.get<std::string>("body"),
                                                             args.optional<std::string>("id"), blocking_pool()));
  });
  handlers.set("retract_system_notification", [runtime, exe](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    auto centre = rt ? rt->services.notifications : nullptr;
    return notification_result_json(
        retract_system_notification(centre, exe(), args.get<std::string>("id"), blocking_pool()));
  });
}

}  // namespace wendle
