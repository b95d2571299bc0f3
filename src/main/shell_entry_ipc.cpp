#include "main/shell_entry_ipc.h"

#include "context/shell_wiring.h"

namespace wendle {

ShellCall shell_call_from_ipc(platform::IpcRequest request, platform::IpcReply reply, AppHandle app,
                              const std::vector<const CommandGrant*>& grants) {
  ShellCall call;
  for (const CommandGrant* grant : grants) {
    if (grant != nullptr && grant->scope) call.grant_scopes.push_back(*grant->scope);
  }
  call.command = std::move(request.command);
  call.payload = std::move(request.payload);
  call.app = std::move(app);
  if (!request.window_label.empty()) call.window_label = std::move(request.window_label);
  call.reply = CallReply([reply = std::move(reply)](core::Result<core::JsonValue> answer) {
    if (answer) {
      reply.resolve(std::move(*answer));
    } else {
      reply.reject(std::move(answer.error()));
    }
  });
  return call;
}

platform::IpcHandler make_shell_ipc_handler(std::shared_ptr<const Context> context,
                                            std::weak_ptr<platform::Application> app,
                                            RouterContext router) {
  return [context = std::move(context), app = std::move(app),
          router = std::move(router)](platform::IpcRequest request, platform::IpcReply reply) {
    // A refused call runs nothing: no router, no plug-in, no event.
    auto granted = check_ipc_grant(*context, request);
    if (!granted) {
      reply.reject(std::move(granted.error()));
      return;
    }
    invoke_shell_command(shell_call_from_ipc(std::move(request), std::move(reply), app.lock(), *granted), router);
  };
}

}  // namespace wendle
