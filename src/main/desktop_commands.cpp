#include "main/desktop_commands.h"

#include "main/async_runtime.h"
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

CommandList desktop_service_commands(std::weak_ptr<ShellRuntime> runtime, DesktopCommandOptions options) {
  if (!options.executable_path) options.executable_path = own_executable_path;
  auto exe = options.executable_path;
  using Answer = core::Result<core::JsonValue>;
  CommandList list;

  list.push_back(command("desktop_get_capabilities", kRunAsync, [](CommandCall&) -> Answer { return desktop_get_capabilities(); }));
  list.push_back(command("desktop_get_permission_status", kRunAsync, [runtime](CommandCall&) -> Answer {
    auto rt = runtime.lock();
    PermissionReportInputs inputs;
    if (rt) inputs.probes = rt->services.permission_probes.get();
    if (rt && rt->clock) inputs.clock = rt->clock.get();
    return desktop_get_permission_status(inputs);
  }));
  list.push_back(command("desktop_request_microphone_permission", kRunInline, [](CommandCall&) -> Answer {
    return core::JsonValue(desktop_request_microphone_permission());
  }));
  list.push_back(command<OpenSettingsArgs>("desktop_open_system_settings", kRunInline,
                                           [runtime](CommandCall&, const OpenSettingsArgs& a) -> Answer {
    auto rt = runtime.lock();
    // The simulated desktop keeps the macOS form: `open` with the URL.
    std::shared_ptr<platform::SettingsPanes> panes = rt ? rt->services.settings_panes : nullptr;
    return desktop_open_system_settings(a.request.kind, [&](std::string_view url) -> core::Status {
      if (panes) return panes->open_pane(url);
      return open_settings_url_with_open_program(url);
    });
  }));
  list.push_back(command<AppIconArgs>("desktop_get_app_icon", kRunAsync, [runtime](CommandCall&, const AppIconArgs& a) -> Answer {
    auto rt = runtime.lock();
    if (!rt || !rt->app) return core::fail(std::string(kShellNotReady));
    std::shared_ptr<platform::AppIcons> icons = rt->services.app_icons;
    if (!icons) return core::fail("application icons are not available");
    const double size = clamp_icon_size(a.size);
    auto answer = shell_async_runtime().run_blocking(
        [icons, query = a.query, size] { return resolve_app_icon_data_url(*icons, query, size); });
    if (!answer) return core::fail("app icon blocking job failed to join: {}", answer.error());
    if (!*answer) return std::unexpected(std::move(answer->error()));
    return app_icon_json(**answer);
  }));
  list.push_back(command<PostNotificationArgs>("post_system_notification", kRunAsync,
                                               [runtime, exe](CommandCall&, const PostNotificationArgs& a) -> Answer {
    auto rt = runtime.lock();
    auto centre = rt ? rt->services.notifications : nullptr;
    return notification_result_json(post_system_notification(centre, exe(), a.title, a.body, a.id, blocking_pool()));
  }));
  list.push_back(command<RetractNotificationArgs>("retract_system_notification", kRunAsync,
                                                  [runtime, exe](CommandCall&, const RetractNotificationArgs& a) -> Answer {
    auto rt = runtime.lock();
    auto centre = rt ? rt->services.notifications : nullptr;
    return notification_result_json(retract_system_notification(centre, exe(), a.id, blocking_pool()));
  }));
  return list;
}

}  // namespace wendle
