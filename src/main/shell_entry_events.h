#pragma once
// The event plug-in's commands as pages call them. A page's "emit" reaches
// the shell's page-event listeners, tagged with the calling window; the
// shell's events reach pages through the platform bridge
// (`window.__WENDLE_IPC__.listen`), so there is nothing to subscribe here.
#include <string_view>

#include "platform/application.h"
#include "platform/ipc.h"

namespace wendle {

inline constexpr std::string_view kEventEmitCommand = "plugin:event|emit";
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kPageListenError =
    "pages receive shell events through window.__WENDLE_IPC__.listen";

// Answers `request` when it names one of the commands above and returns
// true; returns false, leaving `reply` untouched, for any other name. Call
// only after the call passed the invoke-key and grant checks.
bool answer_event_plugin_call(platform::Application& app, const platform::IpcRequest& request,
                              const platform::IpcReply& reply);

}  // namespace wendle
