/*
 * Decides which window may call which command. The built-in command lists become one manifest per
 * module, the grant rules name permissions in those manifests, and resolve_command_grants flattens
 * both into a table from full command name to grants. A call is then checked against that table
 * alone: call_origin_from sorts the page into local or remote, and check_command_grant keeps the
 * grants whose origin and window both fit. The manifests must be built before the rules are
 * resolved, and a rule that names a permission they lack makes resolving fail as a whole.
 */
#include "context/permissions.h"

#include <algorithm>
#include <iterator>

namespace wendle {

namespace {

using Names = std::vector<std::string_view>;

// Taking the array by reference lets the compiler supply its length. The result holds views, which
// stay valid because the lists are string literals.
template <std::size_t N>
Names names(const std::string_view (&list)[N]) {
  return Names(std::begin(list), std::end(list));
}

// One module or plug-in of the shell: its commands, each with an "allow-" and
// a "deny-" permission, and the commands whose "allow-" permission is in its
// default set.
struct ModuleSpec {
  // The name rules and groups use, such as "core:window". A leading "core:" is dropped by
  // module_of when command names are formed.
  std::string_view manifest;
  Names commands;
  // Keep this a subset of `commands`: the default group refers to permissions by identifier, and
  // one that was never created makes expanding the group fail.
  Names default_commands;
};

// The commands the program's own router answers, as the renderer may call them.
constexpr std::string_view kRendererCommands[] = {
    "get_app_version", "check_for_update", "install_update", "open_update_url", "shutdown_web_server_for_update",
    "warm_compile_cache_after_install", "desktop_get_capabilities", "desktop_get_permission_status",
    "desktop_get_frontmost_context", "desktop_capture_screenshot", "desktop_get_collector_status",
    "desktop_start_collector", "desktop_stop_collector", "desktop_list_recent_events",
    "desktop_open_system_settings", "desktop_update_analyze_text", "desktop_request_microphone_permission",
    "desktop_start_audio_rec", "desktop_stop_audio_rec", "desktop_start_voice_aec",
    "desktop_write_voice_aec_playback", "desktop_control_voice_aec", "desktop_stop_voice_aec",
    "desktop_get_app_icon", "post_system_notification", "retract_system_notification", "set_shell_language",
    "appshots_trigger", "appshots_last_front_app", "appshots_trigger_for_pid", "appshots_read_image_data_url",
    "appshots_read_image_data_url_by_id", "appshots_report_composer_slot", "appshots_set_enabled",
    "appshots_skip_motion", "appshots_set_target_session", "appshots_set_motion_enabled",
    "appshots_hotkey_status", "appshots_request_hotkey_access", "pip_show", "pip_frame", "pip_controls",
    "pip_hide", "agent_halo_show", "agent_halo_mode", "agent_halo_hide", "keybindings_set_global_hotkeys",
    "renderer_ready"};

// The part of core:app that its default set allows. Commands such as app_hide are listed only in
// module_specs, so a rule has to name their permissions one by one.
constexpr std::string_view kAppQueries[] = {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                               "supports_multiple_windows", "version", "wendle_version"};
// These names appear again at the head of the core:webview command list in module_specs; a name
// added here must be added there too.
constexpr std::string_view kWebviewQueries[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                   "webview_size"};
// Repeated at the head of the core:window command list, which must keep containing all of them.
// Commands that change a window, such as close or set_size, are left out of the default, with
// internal_toggle_maximize as an exception.
constexpr std::string_view kWindowQueries[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
// Used both as the command list and as the default set, so a name added here is at once open to
// the "main" window, whose rule includes the core default group.
constexpr std::string_view kMenu[] = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                         "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                         "set_checked", "set_enabled", "set_icon", "set_text", "text"};
// Also both command list and default set; the "main" rule takes this module's default, so
// additions reach that window directly.
constexpr std::string_view kNotification[] = {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                                 "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                                 "permission_state", "register_action_types", "register_listener",
                                 "remove_active", "request_permission", "show"};
constexpr std::string_view kPath[] = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                         "resolve_directory"};
constexpr std::string_view kTray[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
// The appshot overlay is granted `emit` alone from this list, while "main" gets the full list
// through the core default.
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};

// Each entry gives the manifest name, its commands and its default commands. An empty default
// list, as for global-shortcut, still yields a default group, but one that grants nothing, so
// rules must name the single permissions.
std::vector<ModuleSpec> module_specs() {
  return {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "wendle_version", "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"},
       names(kAppQueries)},
      {"core:event", names(kEvent), names(kEvent)},
      {"core:image", names(kImage), names(kImage)},
      {"core:menu", names(kMenu), names(kMenu)},
      {"core:path", names(kPath), names(kPath)},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray", names(kTray), names(kTray)},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
        "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"},
       names(kWebviewQueries)},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "center", "close",
        "create", "destroy", "hide", "maximize", "minimize", "request_user_attention", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
        "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
        "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
        "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
        "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"},
       names(kWindowQueries)},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"global-shortcut", {"register", "unregister", "is_registered", "register_all", "unregister_all"}, {}},
      {"notification", names(kNotification), names(kNotification)},
      {"opener", {"open_url", "reveal_item_in_dir", "open_path"}, {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"updater", {"check", "download", "install", "download_and_install"},
       {"check", "download", "install", "download_and_install"}},
  };
}

// Commands use underscores and identifiers use dashes: "allow" with "open_url" gives
// "allow-open-url". Rules must use the dashed form, while the grant table is keyed by the
// command's own spelling.
std::string permission_id(std::string_view verb, std::string_view command) {
  std::string id = std::string(verb) + "-" + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// An "allow-" permission fills the first list; a "deny-" permission passes an empty first list and
// fills the second.
NamedPermission allowing(std::string id, std::vector<std::string> allowed, std::vector<std::string> denied = {}) {
  NamedPermission p;
  p.identifier = std::move(id);
  p.allowed_commands = std::move(allowed);
  p.denied_commands = std::move(denied);
  return p;
}

// Members may be plain identifiers, looked up in the same manifest, or carry a manifest prefix, as
// "core:path:default" does; `expand` tells them apart by the colon.
PermissionGroup default_group(std::vector<std::string> members) {
  return PermissionGroup{"default", "", std::move(members)};
}

void add(PermissionManifest& m, NamedPermission p) {
  // The key is copied out first because the permission that holds it is moved in the next
  // statement.
  std::string id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}

// "core:window" becomes "window", and "dialog" stays as it is. The result is the module part of a
// full command name such as "plugin:window|title".
std::string module_of(std::string_view manifest) {
  return std::string(manifest.starts_with("core:") ? manifest.substr(5) : manifest);
}

}  // namespace

// Builds everything from the lists above, so it needs no input and gives the same manifests on
// each call.
PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;

  PermissionManifest app;
  // `pip_control` here and `pip_controls` in the renderer list are two different commands: the
  // first is for the picture window, the second for the main one.
  add(app, allowing("allow-pip-window-commands", {"pip_control"}));
  add(app, allowing("allow-renderer-commands", std::vector<std::string>(std::begin(kRendererCommands), std::end(kRendererCommands))));
  manifests.emplace(kAppManifest, std::move(app));

  PermissionManifest core;
  // This manifest has no permissions of its own. Its default is a group of groups, so a rule with
  // "core" and "default" reaches the default set of each core module through a second level of
  // expansion.
  core.default_set = default_group({"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"});
  manifests.emplace("core", std::move(core));

  for (const ModuleSpec& spec : module_specs()) {
    PermissionManifest m;
    for (std::string_view c : spec.commands) {
      // Each command gets a pair: `open_url` yields "allow-open-url" and "deny-open-url", both
      // holding the command in its underscore spelling.
      add(m, allowing(permission_id("allow", c), {std::string(c)}));
      add(m, allowing(permission_id("deny", c), {}, {std::string(c)}));
    }
    std::vector<std::string> defaults;
    // These carry no manifest prefix, so `expand` looks them up in this same manifest.
    for (std::string_view c : spec.default_commands) defaults.push_back(permission_id("allow", c));
    if (spec.manifest == "dialog") {
      // The alert and confirm replacements both go through `message`.
      for (std::string_view alias : {"ask", "confirm"}) {
        // "allow-ask" therefore leads to the table key "plugin:dialog|message"; neither alias
        // exists as a command in the table.
        add(m, allowing(permission_id("allow", alias), {"message"}));
        add(m, allowing(permission_id("deny", alias), {}, {"message"}));
      }
    }
    if (spec.manifest == "opener") {
      // This permission names no command, only URL patterns, so it adds no key to the grant table
      // by itself.
      NamedPermission urls;
      urls.identifier = "allow-default-urls";
      urls.allowed_scope = std::vector<nlohmann::json>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      add(m, std::move(urls));
      defaults.push_back("allow-default-urls");
    }
    // Has to come after the additions above, because `defaults` is moved away here.
    m.default_set = default_group(std::move(defaults));
    manifests.emplace(std::string(spec.manifest), std::move(m));
  }
  return manifests;
}

// One rule per kind of window, matched by label. A window whose label fits none of them has no
// grant, so its calls that need one are refused.
std::vector<GrantRule> grant_rules() {
  GrantRule main;
  main.windows = {"main"};
  main.local = true;
  // Both ends of the port range are included. Each port gets a pattern of its own, and each
  // pattern later becomes a separate grant on every command of this rule.
  for (int port = kFirstGrantedWebPort; port <= kLastGrantedWebPort; ++port) main.remote_urls.push_back(fmt::format("http://localhost:{}/*", port));
  // Modules listed without "default" open only the permissions named here: from dialog, `open` and
  // `save` are granted but `message` is not. Each pair must exist in the manifests, or the context
  // build fails.
  main.permissions = {{std::string(kAppManifest), "allow-renderer-commands"},
                      {"core", "default"},
                      {"dialog", "allow-open"},
                      {"dialog", "allow-save"},
                      {"global-shortcut", "allow-register"},
                      {"global-shortcut", "allow-unregister"},
                      {"notification", "default"},
                      {"opener", "allow-open-url"},
                      {"opener", "allow-reveal-item-in-dir"},
                      {"opener", "allow-open-path"},
                      {"process", "default"},
                      {"updater", "default"},
                      {"updater", "allow-check"},
                      {"updater", "allow-download"},
                      {"updater", "allow-install"}};

  // Has no remote addresses, so only pages served from the application itself can use it, and
  // `pip_control` is the single command it grants.
  GrantRule pip;
  pip.windows = {"computer-use-pip"};
  pip.local = true;
  pip.permissions = {{std::string(kAppManifest), "allow-pip-window-commands"}};

  // The appshot overlay's page says how its flight goes, by event.
  GrantRule overlay;
  overlay.windows = {"appshot-overlay"};
  overlay.local = true;
  // Naming the single permission instead of the event default keeps `listen`, `unlisten` and
  // `emit_to` out of this window's reach.
  overlay.permissions = {{"core:event", "allow-emit"}};
  return {std::move(main), std::move(pip), std::move(overlay)};
}

namespace {

// Expands a permission or group to its permissions, recursively, in order.
core::Status expand(const PermissionManifests& manifests, const std::string& manifest_name, const std::string& id,
                    int depth, std::vector<std::pair<std::string, const NamedPermission*>>& out) {
  // Stops a group that contains itself, directly or through others, from recursing without end.
  // The first call has depth 0, so 17 levels are allowed.
  if (depth > 16) return core::fail("permission groups nest too deep at {}:{}", manifest_name, id);
  const auto m = manifests.find(manifest_name);
  if (m == manifests.end()) return core::fail("unknown permission manifest {}", manifest_name);
  const PermissionGroup* group = nullptr;
  // A group is looked for before a single permission of the same name. For "default", a set stored
  // under that name replaces the manifest's own default set, because it is looked up second.
  if (id == "default" && m->second.default_set) group = &*m->second.default_set;
  if (auto g = m->second.permission_sets.find(id); g != m->second.permission_sets.end()) group = &g->second;
  if (group) {
    for (const std::string& member : group->permissions) {
      // Split at the last colon because manifest names can contain one: "core:path:default" is
      // manifest "core:path" and identifier "default".
      const std::size_t colon = member.rfind(':');
      const auto st = colon == std::string::npos
                          ? expand(manifests, manifest_name, member, depth + 1, out)
                          : expand(manifests, member.substr(0, colon), member.substr(colon + 1), depth + 1, out);
      // Members already appended stay in `out` after a failure, so a caller must not use the list
      // unless the status is good.
      if (!st) return st;
    }
    return core::ok();
  }
  const auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) return core::fail("unknown permission {}:{}", manifest_name, id);
  // The pointer leads into `manifests`, which must stay unchanged while the list is in use. The
  // manifest name goes along because the command's full name depends on it.
  out.emplace_back(manifest_name, &p->second);
  return core::ok();
}

}  // namespace

// Builds the grants of a rule first, then appends that same list to each command its permissions
// allow. The first pattern or permission that fails ends the work, and no partial table is
// returned.
core::Result<CommandPermissionTable> resolve_command_grants(const PermissionManifests& manifests,
                                                            const std::vector<GrantRule>& rules) {
  CommandPermissionTable table;
  for (const GrantRule& rule : rules) {
    // Holds one grant for local pages, if the rule allows them, and one for each remote address.
    std::vector<CommandGrant> grants;
    std::vector<GlobPattern> windows, webviews;
    for (const auto& w : rule.windows) {
      auto g = GlobPattern::compile(w);
      if (!g) return std::unexpected(g.error());
      windows.push_back(std::move(*g));
    }
    for (const auto& w : rule.webviews) {
      auto g = GlobPattern::compile(w);
      if (!g) return std::unexpected(g.error());
      webviews.push_back(std::move(*g));
    }
    // The window and webview patterns are copied, not moved, because the remote grants below need
    // them too.
    if (rule.local) grants.push_back({GrantOrigin{true, std::nullopt}, windows, webviews, std::nullopt});
    for (const auto& url : rule.remote_urls) {
      auto pattern = UrlPattern::compile(url);
      if (!pattern) return std::unexpected(pattern.error());
      // A remote grant is never also local, so the check can treat the two kinds of page
      // separately.
      grants.push_back({GrantOrigin{false, std::move(*pattern)}, windows, webviews, std::nullopt});
    }
    for (const auto& [manifest, id] : rule.permissions) {
      // Holds pointers into `manifests` and lives only for this permission; the table takes copies
      // of the command names.
      std::vector<std::pair<std::string, const NamedPermission*>> resolved;
      if (auto st = expand(manifests, manifest, id, 0, resolved); !st) return std::unexpected(st.error());
      for (const auto& [owner, permission] : resolved) {
        // Application commands keep their bare name, such as "get_app_version". Others get the
        // module in front: `title` from "core:window" is stored as "plugin:window|title".
        for (const std::string& command : permission->allowed_commands) {
          const std::string full =
              owner == kAppManifest ? command : fmt::format("plugin:{}|{}", module_of(owner), command);
          // Creates the list on first use, and later rules add to it. A command reached twice
          // within one rule, as "plugin:updater|check" is through "default" and "allow-check",
          // gets the rule's grants twice, and a check then returns both.
          auto& list = table[full];
          list.insert(list.end(), grants.begin(), grants.end());
        }
      }
    }
  }
  return table;
}

CallOrigin call_origin_from(std::string_view page_url_or_origin) {
  CallOrigin origin;
  auto url = parse_url(page_url_or_origin);
  if (!url) {
    // Unparsable: remote, and no pattern accepts an opaque URL.
    origin.url.opaque = true;
    return origin;
  }
  origin.local = url->scheme == "wendle" && url->host == "localhost" && !url->port;
  origin.url = std::move(*url);
  return origin;
}

namespace {

// The name as the refusal shows it: a page may send a name of any length,
// and its answer (and the log) gets the start of it, cut on a character.
std::string command_for_message(std::string_view command) {
  constexpr std::size_t kShownBytes = 128;
  if (command.size() <= kShownBytes) return std::string(command);
  // The byte at `end` is the first one left out. If it continues a UTF-8 character, the cut moves
  // back to where that character starts: with a three-byte character at 127 to 129, byte 128 is a
  // continuation, so 127 bytes are shown.
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}\u2026 ({} bytes)", command.substr(0, end), command.size());
}

}  // namespace

// The pointers in the answer refer to grants inside `table`, so they are valid only while the
// table lives and is not changed.
core::Result<std::vector<const CommandGrant*>> check_command_grant(const CommandPermissionTable& table,
                                                                   std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallOrigin& origin) {
  // Passes without a table entry and returns an empty list. Callers must therefore judge by the
  // result's success, not by whether the list has items.
  if (command == "plugin:__WENDLE_CHANNEL__|fetch") return std::vector<const CommandGrant*>{};
  // An unknown command and one that no grant fits give the same message, so the page cannot tell
  // the two cases apart.
  const auto refused = [&] { return core::fail("Command {} not allowed by ACL", command_for_message(command)); };
  const auto entry = table.find(command);
  if (entry == table.end()) return refused();
  std::vector<const CommandGrant*> matching;
  for (const CommandGrant& grant : entry->second) {
    // A local page can use only local grants, and a remote page only grants whose pattern accepts
    // its URL. A rule that allows just local pages thus never opens a command to a web page shown
    // in the same window.
    const bool origin_ok = origin.local ? grant.origin.local
                                        : !grant.origin.local && grant.origin.remote &&
                                              grant.origin.remote->matches(origin.url);
    if (!origin_ok) continue;
    // Either label is enough: a grant fits when one of its window patterns matches the window or
    // one of its webview patterns matches the webview. With both lists empty it fits nothing.
    const bool window_ok =
        std::any_of(grant.windows.begin(), grant.windows.end(),
                    [&](const GlobPattern& g) { return g.matches(window_label); }) ||
        std::any_of(grant.webviews.begin(), grant.webviews.end(),
                    [&](const GlobPattern& g) { return g.matches(webview_label); });
    if (window_ok) matching.push_back(&grant);
  }
  // Also covers a command whose list is empty, which happens when its rule allows neither local
  // nor remote pages.
  if (matching.empty()) return refused();
  return matching;
}

// For callers with a single label and the page's address as text: the label is tried against both
// kinds of pattern, and an address that does not parse counts as opaque.
core::Result<std::vector<const CommandGrant*>> check_command_grant(const CommandPermissionTable& table,
                                                                   std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view frame_origin) {
  return check_command_grant(table, command, window_label, window_label, call_origin_from(frame_origin));
}

}  // namespace wendle
