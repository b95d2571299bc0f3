#pragma once
// The shell's IPC entry: every call that passed the invoke-key check is
// checked against the command grants and then handed to the router.
#include <memory>

#include "context/context.h"
#include "main/router.h"
#include "platform/application.h"
#include "platform/ipc.h"
#include "shell_plugins/plugin_module.h"

namespace wendle {

// Converts a call as the platform delivers it into the router's form; the
// answer goes back through `reply`, from whichever thread gives it.
ShellCall shell_call_from_ipc(platform::IpcRequest request, platform::IpcReply reply, AppHandle app,
                              const std::vector<const CommandGrant*>& grants = {});

// Hands one granted call to the router, or to `plugins` when the call's
// module answers through its own table.
void route_page_call(platform::IpcRequest request, std::vector<const CommandGrant*> grants,
                     platform::IpcReply reply, AppHandle app, const RouterContext& router,
                     const plugins::PluginRegistry* plugins);

// The invoke handler: refuses calls that the grants do not allow with
// "Command {} not allowed by ACL", hands "plugin:" calls with their grants
// to `plugins` and routes the rest. `context` and `app` live as long as the
// handler.
platform::IpcHandler make_shell_ipc_handler(std::shared_ptr<const Context> context,
                                            std::weak_ptr<platform::Application> app,
                                            RouterContext router,
                                            std::shared_ptr<const plugins::PluginRegistry> plugins);

}  // namespace wendle
