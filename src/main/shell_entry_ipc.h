#pragma once
// The shell's IPC entry: every call that passed the invoke-key check is
// checked against the command grants and then handed to the router.
#include <memory>

#include "context/context.h"
#include "main/router.h"
#include "platform/application.h"
#include "platform/ipc.h"

namespace wendle {

// Adds what the handlers read beside the page's own request: the
// application, and the scopes of the grants that let the call through.
void complete_granted_request(platform::IpcRequest& request, AppHandle app,
                              const std::vector<const CommandGrant*>& grants = {});

// The invoke handler: refuses calls that the grants do not allow with
// "Command {} not allowed by ACL" and routes the rest with their grants.
// `context` and `app` live as long as the handler.
platform::IpcHandler make_shell_ipc_handler(std::shared_ptr<const Context> context,
                                            std::weak_ptr<platform::Application> app,
                                            RouterContext router);

}  // namespace wendle
