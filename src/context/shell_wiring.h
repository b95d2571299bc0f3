#pragma once
// The context's hooks into the platform layer: the asset protocol on the
// "wendle" scheme and the command grant check for IPC calls.
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "core/result.h"
#include "platform/application.h"
#include "platform/ipc.h"
#include "platform/protocol.h"

namespace wendle {

// Serves `context`'s asset table with its policy; `context` must outlive the
// application (the shell keeps it for the whole run).
platform::ProtocolHandler make_asset_protocol_handler(const Context& context);

// Registers the handler for the "wendle" scheme; call before any window that
// loads an embedded page exists.
core::Status register_asset_protocol(platform::Application& app, const Context& context);

// The grant check for one call as the IPC entry delivers it: the window's
// label and the calling frame's origin. The error is the text that rejects
// the call ("Command {} not allowed by ACL").
core::Result<std::vector<const CommandGrant*>> check_ipc_grant(const Context& context,
                                                               const platform::IpcRequest& request);

// The page script that gives the shell's pages their command API,
// `window.__WENDLE_INTERNALS__.invoke(command, args)`, and
// `emit(event, payload)` to send the shell a page event; it sends the run's
// invoke key with every call. Add it for the top frame, after the platform's
// IPC bridge.
std::string page_ipc_bootstrap_script(std::string_view invoke_key);

}  // namespace wendle
