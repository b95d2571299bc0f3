#pragma once
// "window" and "webview": what a page may ask about the shell's windows and
// their web views, and the two toggles pages may use (maximise, inspector).
// Every command takes an optional `label`; without it, the calling window.
#include <memory>
#include <optional>

#include "core/json_record.h"
#include "platform/application.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

core::JsonValue monitor_json(const platform::Monitor& monitor);
// The monitor whose frame holds `point`, if any.
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors, platform::Point point);

// "plugin:window|..." and "plugin:webview|...": the call's application.
CommandList window_plugin_commands();
CommandList webview_plugin_commands();

}  // namespace wendle::plugins
