#pragma once
// The read-only application context, built once at start on a thread of its
// own: configuration, embedded asset table, default window icon, package
// information, permission manifests and command grants.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/asset_table.h"
#include "context/permissions.h"
#include "context/url.h"
#include "core/result.h"

namespace wendle {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct LogicalPosition {
  double x, y;
};

struct WindowConfig {
  std::string label;
  Url url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool visible = true;
  std::string title_bar_style = "visible";  // "visible", "transparent", "overlay"
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  std::optional<Rgba> background_color;
  bool create = true, resizable = true, maximizable = true, minimizable = true, closable = true, focus = true,
       focusable = true, decorations = true, shadow = true, allow_link_preview = true,
       general_autofill_enabled = true;
  bool center = false, fullscreen = false, maximized = false, transparent = false, always_on_top = false,
       always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false, incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, javascript_disabled = false, disable_input_accessory_view = false;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk_version = 0;
  std::string linux_release;
  struct Size {
    std::uint32_t width, height;
  };
  struct Point {
    std::int32_t x, y;
  };
  Size dmg_window{0, 0};
  Point dmg_app_position{0, 0};
  Point dmg_applications_link{0, 0};
};

struct MinisignPublicKey {
  std::string key_id;  // 16 upper-case hex digits, as minisign prints it
  std::array<std::uint8_t, 32> key;
};

// The "pubkey" setting: Base64 of a two-line minisign public-key file.
core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view pubkey_base64);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  Url dev_url;
  std::string frontend_dist;
  BundleSettings bundle;
  std::map<std::string, nlohmann::ordered_json> plugins;
  bool freeze_prototype = false;
  bool macos_private_api = true;  // transparent overlay windows need it

  const WindowConfig* window(std::string_view label) const;
  // The "updater" plug-in settings, empty when absent.
  UpdaterSettings updater() const;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

core::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Context {
  AppConfig config;
  std::unique_ptr<const EmbeddedAssetTable> assets;  // refers to the program's read-only data
  WindowIcon default_window_icon;
  PackageInfo package_info;
  PermissionManifests permission_manifests;
  CommandPermissionTable command_grants;
};

// The built-in texts the context is parsed from. Only a test replaces one, to
// see a context build fail.
struct ContextConstants {
  std::string_view product_name = "Tolvane";
  std::string_view version = "0.34.2";
  std::string_view identifier = "com.halvard.keelwork";
  std::string_view main_window_url = "about:blank";
  std::string_view content_security_policy = kDefaultContentSecurityPolicy;
  std::string_view dev_url = "http://localhost:8180/";
  std::string_view frontend_dist = "../dist/renderer";
  std::string_view updater_endpoint;  // build setting
  std::string_view updater_pubkey;    // build setting
  std::string_view authors = "Halvard";
  std::string_view description = "Tolvane desktop shell";
  std::string_view crate_name = "keelwork-wendle";

  static constexpr std::string_view kDefaultContentSecurityPolicy =
      "default-src 'self' http://localhost:8180 https://localhost:8180 data: blob:; "
      "connect-src 'self' http://localhost:8180 ws://localhost:8180 https://localhost:8180 wss://localhost:8180; "
      "img-src 'self' data: blob: http://localhost:8180 https://localhost:8180; "
      "style-src 'self' 'unsafe-inline' http://localhost:8180 https://localhost:8180; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:8180 https://localhost:8180; "
      "font-src 'self' data: http://localhost:8180 https://localhost:8180; "
      "frame-src 'self' https: http://localhost:* http://127.0.0.1:*";
};

// The constants of this build, with the updater settings it was configured with.
ContextConstants builtin_context_constants();

// One straight pass over the constants; fails only when one does not parse.
core::Result<Context> build_app_context(const EmbeddedAssetTable& assets,
                                        const ContextConstants& constants = builtin_context_constants());

// Runs build_app_context on a thread with an 8 MiB stack and joins it.
core::Result<Context> build_context_on_thread(const EmbeddedAssetTable& assets,
                                              const ContextConstants& constants = builtin_context_constants());

// What the program entry calls: the context, or the failure lines on standard
// error and exit status 101.
Context build_context_or_exit(const EmbeddedAssetTable& assets = embedded_asset_table(),
                              const ContextConstants& constants = builtin_context_constants());

}  // namespace wendle
