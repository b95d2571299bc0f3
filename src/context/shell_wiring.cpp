/*
 * Joins one Context to the platform layer. Requests on the asset scheme are answered from its
 * asset table, and IPC calls are checked against its command grants. The bootstrap script is the
 * page's end of the call path: it puts the invoke key in a header and hands the call to the bridge
 * already in the page. Nothing here keeps state of its own; the protocol handler only points at
 * the Context it was made from.
 */
#include "context/shell_wiring.h"

#include "context/asset_protocol.h"
#include "platform/page_script.h"

namespace wendle {

platform::ProtocolHandler make_asset_protocol_handler(const Context& context) {
  // The handler captures this pointer, not a copy, so each request reads the assets and policy
  // through the caller's Context.
  const Context* ctx = &context;
  return [ctx](const platform::ProtocolRequest& request) {
    AssetResponse answer = serve_asset(*ctx->assets, ctx->config.content_security_policy, request.path);
    platform::ProtocolResponse response;
    response.status = answer.status;
    if (answer.status == 200) {
      response.content_type = answer.mime_type;
      // Textual types get an explicit charset: "text/html" becomes "text/html; charset=utf-8",
      // while "image/png" goes out unchanged.
      if (answer.mime_type.starts_with("text/") || answer.mime_type == "application/json" ||
          answer.mime_type == "image/svg+xml")
        response.content_type += "; charset=utf-8";
    } else {
      response.content_type = "text/plain; charset=utf-8";
    }
    // The type already travels in content_type, so a "Content-Type" entry is dropped here to avoid
    // stating it twice. The strings are moved out, leaving answer.headers spent after the loop.
    for (auto& [name, value] : answer.headers)
      if (name != "Content-Type") response.headers.emplace_back(std::move(name), std::move(value));
    response.body.assign(answer.body.begin(), answer.body.end());
    response.encoding = platform::ContentEncoding::identity;
    return response;
  };
}

core::Status register_asset_protocol(platform::Application& app, const Context& context) {
  return app.register_protocol(std::string(kAssetScheme), make_asset_protocol_handler(context));
}

core::Result<std::vector<const CommandGrant*>> check_ipc_grant(const Context& context,
                                                               const platform::IpcRequest& request) {
  // The frame's origin is what the web view vouches for; a page with no
  // origin of its own ("null") is remote and matches no grant.
  return check_command_grant(context.command_grants, request.command, request.window_label, request.origin);
}

std::string page_ipc_bootstrap_script(std::string_view invoke_key) {
  std::string script = "(function () {\n  var key = ";
  script += platform::script_value(std::string(invoke_key));
  // The early return covers a page without the bridge and a second run, where redefining the
  // non-configurable property would throw. The key stays a local of the function and is not a
  // property of the exposed object.
  script += R"JS(;
  var ipc = window.__WENDLE_IPC__;
  if (!ipc || window.__WENDLE_INTERNALS__) return;
  function invoke(command, args) {
    var headers = {};
    headers[")JS";
  script += platform::kInvokeKeyHeader;
  // The header name is pasted between quotes as it stands, so it must hold no quote or backslash.
  // In listen, the local callback is attached before the command is sent, and is taken off again
  // if the command is rejected.
  script += R"JS("] = key;
    return ipc.invoke(command, args === undefined ? {} : args, headers);
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to",
                  { target: target, event: event, payload: payload === undefined ? null : payload });
  }
  // The callback waits behind the bridge's own listener table; the shell
  // learns of it through the command, so events other pages send reach it.
  function listen(event, callback) {
    var off = ipc.listen(event, callback);
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      return function () {
        off();
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (error) { off(); throw error; });
  }
  Object.defineProperty(window, "__WENDLE_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, emit: emit, emitTo: emitTo, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return script;
}

}  // namespace wendle
