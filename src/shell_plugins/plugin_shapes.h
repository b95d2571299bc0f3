#pragma once
// Argument and answer shapes of the "plugin:<module>|<command>" calls.
//
// Arguments are one JSON object of named members; absent and null members
// are "not given". An array, a scalar or raw bytes in place of the object is
// refused with "invalid args `<key>` for command `<command>`: expected an
// object of arguments"; a member of the wrong type or a required one missing
// gets the same form with the reason. A command with nothing to answer
// answers null. Positions and sizes are logical pixels:
//   Point {x, y}   Size {width, height}
//   Monitor {name, position: Point, size: Size,
//            workArea: {position: Point, size: Size}, scaleFactor, primary}
//
// --- Modules over the application, its windows and the event bus ---------
//
// event
//   listen    {event}                       -> listener id (u64)
//             The calling window listens for `event`; the page keeps the
//             callback (`__WENDLE_INTERNALS__.listen(event, cb)` does both
//             and resolves to an unlisten function).
//   unlisten  {event, eventId}              -> null (an unknown id too)
//   emit      {event, payload?}             -> null; reaches the shell's
//             page-event listeners (tagged with the calling window) and every
//             window that listens for `event`
//   emit_to   {target, event, payload?}     -> null; reaches window `target`
//             when it listens for `event`; "window not found: <target>"
//   Event names: letters, digits, `-`, `/`, `:`, `_`; not empty.
//
// window   (every command takes {label?}: the calling window by default;
//           "window not found: <label>" when there is none)
//   title -> text; inner_position, outer_position -> Point;
//   inner_size, outer_size -> Size; scale_factor -> number;
//   theme -> "light" | "dark";
//   is_always_on_top, is_closable, is_decorated, is_enabled, is_focused,
//   is_fullscreen, is_maximizable, is_maximized, is_minimizable,
//   is_minimized, is_resizable, is_visible -> boolean;
//   current_monitor -> Monitor | null (the one under the window's centre);
//   internal_toggle_maximize -> null (a window that cannot be resized stays)
//   and, not about one window:
//   available_monitors -> [Monitor]; primary_monitor -> Monitor | null;
//   monitor_from_point {x, y} -> Monitor | null; cursor_position -> Point;
//   get_all_windows -> [label]; activity_name, scene_identifier -> null
//   (phone-only notions).
//
// webview
//   get_all_webviews -> [{label, windowLabel}] (one web view per window,
//   under the window's label); internal_toggle_devtools {label?} -> null;
//   webview_position {label?} -> Point (always 0,0: the web view fills its
//   window); webview_size {label?} -> Size.
//
// app
//   version, name, identifier -> text; bundle_type -> "app" | null;
//   wendle_version -> text; supports_multiple_windows -> true;
//   register_listener {event} -> id; remove_listener {event, id} -> null,
//   or "no listener <id> for event <event>". The desktop sends no app events.
//
// path
//   resolve_directory {directory, path?} -> text. `directory` is one of
//   home, config, data, localData, cache, executable, font, runtime, temp,
//   resource, desktop, audio, document, download, picture, public,
//   template, video, appConfig, appData, appLocalData, appCache, appLog
//   (XDG base folders and "user-dirs.dirs"; the app folders are the base
//   folder joined with the identifier; appLog is appData/logs);
//   join {paths: [text]}, resolve {paths: [text]} (from the working folder),
//   normalize {path}, dirname {path}, extname {path} (without the dot),
//   basename {path, ext?} -> text; is_absolute {path} -> boolean.
//
// process
//   exit {code?: i32} -> null, then the shell's quit (the quit guard and the
//   stop of the web server decide when the program ends);
//   restart -> null, then the shell's restart.
//
// resources
//   close {rid: u32} -> null; "resource id <rid> is invalid".
//
// menu, tray, image: not registered; every call is answered
//   "plugin <module> not found".
//
// ------------------------------------------------ desktop service modules
//
// dialog
//   open  {title?, defaultPath?, filters?: [{name, extensions: ["png", ...]}],
//          multiple?: bool, directory?: bool}
//         -> null when cancelled, the chosen path, or (multiple) a list of paths
//   save  {title?, defaultPath?, filters?} -> null when cancelled, or the path
//   The chooser belongs to the calling window.
//
// opener
//   open_url {url} · open_path {path} · reveal_item_in_dir {path} -> null
//   Only what a scope of the call's grants allows is opened; no grant carries
//   a scope, so every call is refused: "Not allowed to open url {}",
//   "Not allowed to open path {}", "Not allowed to reveal path {}".
//
// notification
//   is_permission_granted {} -> bool
//   permission_state, check_permissions, request_permission {}
//         -> "granted" | "denied"
//   notify, show {title, body?, id?: text | integer} (or the same under
//         "options") -> null once posted; `id` becomes the logical id that a
//         click hands to the pages as "notification-clicked"
//   batch {notifications: [{title, body?, id?}]} -> null
//   get_active {} -> [{id: text | null, identifier}]
//   get_pending {} -> [] (nothing is ever scheduled)
//   cancel {notifications?: [id | {id}]} -> null (nothing to cancel)
//   remove_active {notifications?: [id | {id}]} -> null; without a list every
//         shown notification of the program goes
//   create_channel {id, name, ...} · delete_channel {id} -> null
//   list_channels {} -> the channels as created
//   register_action_types {types: [...]} -> null
//   register_listener {event} -> {event: "notification-clicked"}, the page
//         event that carries clicks
//
// global-shortcut
//   register {shortcut} or {shortcuts: [...]} -> null
//   unregister {shortcut} or {shortcuts: [...]} -> null; only shortcuts that
//         pages registered, else "{} is not registered"
//   Texts as "CommandOrControl+Shift+K". Each press and release reaches the
//   registering window as the page event "global-shortcut" with
//   {shortcut: the text as registered, state: "Pressed" | "Released"}.
//
// updater
//   check {} -> null when nothing newer, else
//         {rid, currentVersion, version, date: text | null, body: text | null}
//   download {rid} -> null once the archive is kept
//   install {rid} -> null once the signature is verified and the bundle
//         replaced; the page then warms the compile cache
//         (`warm_compile_cache_after_install`) and restarts ("plugin:process|restart")
//   download_and_install {rid} -> null
//   Failures: "Failed to create updater: {}", "Update check failed: {}",
//   "Failed to download update: {}", "Failed to install update: {}".
