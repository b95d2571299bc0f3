#pragma once
// The event plug-in's command names as pages call them; the "event" module
// (src/shell_plugins/event_plugin.h) answers them.
#include <string_view>

namespace wendle {

inline constexpr std::string_view kEventEmitCommand = "plugin:event|emit";
inline constexpr std::string_view kEventEmitToCommand = "plugin:event|emit_to";
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";

}  // namespace wendle
