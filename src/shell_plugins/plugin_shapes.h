#pragma once
// Argument and answer shapes of the shell's plug-in modules, as pages call
// them through "plugin:<module>|<command>". Arguments are one JSON object;
// a key that is absent and a key that is null mean the same; keys not named
// here are ignored. Failures reject the call with a text.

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
