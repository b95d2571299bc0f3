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
