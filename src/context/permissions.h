#pragma once
// Permission manifests of the application and of the shell's modules and
// plug-ins, the two grant rules, and the command grant table they give.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/url.h"
#include "core/result.h"

namespace wendle {

struct PermissionGroup {
  std::string identifier;   // "default"
  std::string description;  // empty
  // "allow-x" names a permission of the same manifest; "core:window:default"
  // names the group "default" of manifest "core:window".
  std::vector<std::string> permissions;
};

struct NamedPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;  // bare names
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint32_t> version;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, NamedPermission> permissions;
  std::map<std::string, PermissionGroup> permission_sets;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

inline constexpr std::string_view kAppManifest = "__app-acl__";

// The seventeen manifests.
PermissionManifests build_permission_manifests();

// The origin of a call: the shell's own asset origin, or a remote page.
struct CallOrigin {
  bool local = false;
  Url url;  // the page's URL (or origin) when remote
};

// "wendle://localhost..." is local; anything else is remote. An origin that
// does not parse is remote and matches no pattern.
CallOrigin call_origin_from(std::string_view page_url_or_origin);

struct GrantOrigin {
  bool local = false;
  std::optional<UrlPattern> remote;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;
};

// Full command name ("renderer_ready", "plugin:window|title") -> grants.
using CommandPermissionTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantRule {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  // (manifest, permission identifier or "default")
  std::vector<std::pair<std::string, std::string>> permissions;
};

// Window "main" grants commands to pages served from these loopback ports.
inline constexpr std::uint16_t kFirstGrantedWebPort = 8180;
inline constexpr std::uint16_t kLastGrantedWebPort = 8189;

// The main-window rule and the picture-in-picture rule.
std::vector<GrantRule> grant_rules();

// Resolves the rules over the manifests; fails on a pattern that does not
// compile or a permission that names nothing.
core::Result<CommandPermissionTable> resolve_command_grants(const PermissionManifests& manifests,
                                                            const std::vector<GrantRule>& rules);

// The grants of `command` that admit a call from `window_label` (and the
// webview `webview_label`, the same as the window's in this shell) with
// `origin`; "Command {} not allowed by ACL" when there are none.
core::Result<std::vector<const CommandGrant*>> check_command_grant(const CommandPermissionTable& table,
                                                                   std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallOrigin& origin);

// The same for a call as the IPC layer sees it: the window (whose one web
// view carries its label) and the calling frame's origin or URL.
core::Result<std::vector<const CommandGrant*>> check_command_grant(const CommandPermissionTable& table,
                                                                   std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view frame_origin);

}  // namespace wendle
