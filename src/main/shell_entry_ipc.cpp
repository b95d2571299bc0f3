/*
 * Builds the handler that takes a page's call through the grant check, adds the application and
 * the grants' scopes to the request, and hands it to the router. A refusal settles the reply here;
 * otherwise the reply moves on with the request.
 */
#include "main/shell_entry_ipc.h"

#include "context/shell_wiring.h"

namespace wendle {

void complete_granted_request(platform::IpcRequest& request, AppHandle app,
                              const std::vector<const CommandGrant*>& grants) {
  for (const CommandGrant* grant : grants) {
    // Null grants and grants without a scope add nothing.
    if (grant != nullptr && grant->scope) request.grant_scopes.push_back(*grant->scope);
  }
  request.app = std::move(app);
}

platform::IpcHandler make_shell_ipc_handler(std::shared_ptr<const Context> context,
                                            std::weak_ptr<platform::Application> app,
                                            RouterContext router) {
  return [context = std::move(context), app = std::move(app),
          router = std::move(router)](platform::IpcRequest request, platform::IpcReply reply) {
    // A refused call runs nothing: no router, no plug-in, no event.
    auto granted = check_ipc_grant(*context, request);
    if (!granted) {
      reply.reject(std::move(granted.error()).text());
      return;
    }
    // The request must be completed before it is moved into the router. The application is held
    // weakly, so `request.app` is null once it has gone.
    complete_granted_request(request, app.lock(), *granted);
    invoke_shell_command(std::move(request), std::move(reply), router);
  };
}

}  // namespace wendle
