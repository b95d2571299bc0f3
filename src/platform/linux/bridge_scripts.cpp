#include "platform/linux/bridge_scripts.h"

#include "platform/ipc.h"
#include "platform/page_script.h"

namespace platform::linux_gtk {

namespace {

// The request and answer travel as text in DOM events, which is the one
// shape that passes between script worlds unchanged: the request as JSON,
// the answer in the form the bridge's answer() below describes.
constexpr std::string_view kTransport = R"JS((function () {
  if (window.__WENDLE_IPC__) return;
  var isTop = window === window.top;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;
  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer ? view.buffer : view, view.byteOffset || 0,
                               view.byteLength === undefined ? undefined : view.byteLength);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  if (isTop) {
    window.addEventListener('__wendle_ipc_response', function (event) {
      var detail = String(event.detail);
      var space = detail.indexOf(' ');
      if (space < 1) return;
      var id = Number(detail.slice(0, space));
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      var text = detail.slice(space + 2);
      if (detail.charAt(space + 1) !== '1') { call.reject(text); return; }
      var value;
      try { value = JSON.parse(text); } catch (e) { call.reject('malformed IPC answer'); return; }
      call.resolve(value);
    });
  }
  function invoke(command, payload, headers) {
    return new Promise(function (resolve, reject) {
      if (!isTop) { reject(SUB_FRAME_ERROR); return; }
      var id = nextId++;
      var request = { id: id, cmd: String(command), headers: headers || {} };
      if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
        request.raw = toBase64(payload);
      } else {
        request.payload = payload === undefined ? null : payload;
      }
      var detail;
      try { detail = JSON.stringify(request); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent('__wendle_ipc_request', { detail: detail }));
    });
  }
  function listen(name, callback) {
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return function () { var set = listeners.get(name); if (set) set.delete(id); };
  }
  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.values()).forEach(function (callback) {
      try { callback({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__WENDLE_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

constexpr std::string_view kBridge = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[HANDLER_NAME];
  if (!handler || window !== window.top) return;
  // "<id> 1<answer's JSON>" or "<id> 0<error text>": the answer's JSON is
  // passed on as it came, parsed once by the page's side instead of being
  // quoted into a second JSON text (measured at about a sixth of a round trip).
  function answer(id, ok, text) {
    window.dispatchEvent(new CustomEvent('__wendle_ipc_response', { detail: id + ' ' + (ok ? '1' : '0') + text }));
  }
  window.addEventListener('__wendle_ipc_request', function (event) {
    var request;
    try { request = JSON.parse(String(event.detail)); } catch (e) { return; }
    if (!request || typeof request !== 'object') return;
    // Only a call id the answer's form can carry; the page's side numbers its
    // calls 1, 2, 3...
    var id = request.id;
    if (!Number.isSafeInteger(id) || id < 1) return;
    var message = JSON.stringify({
      cmd: String(request.cmd),
      payload: request.payload === undefined ? null : request.payload,
      raw: typeof request.raw === 'string' ? request.raw : null,
      headers: request.headers && typeof request.headers === 'object' ? request.headers : {},
      url: window.location.href,
      origin: window.location.origin
    });
    handler.postMessage(message).then(function (json) {
      answer(id, true, String(json));
    }, function (error) {
      var text = error && error.message !== undefined ? String(error.message) : String(error);
      // The shell's error texts come as JSON string literals, so that a NUL
      // in them survives; anything else is passed on as it is.
      try {
        var decoded = JSON.parse(text);
        if (typeof decoded === 'string') text = decoded;
      } catch (e) {}
      answer(id, false, text);
    });
  });
})();
)JS";

std::string replace_once(std::string_view text, std::string_view what, const std::string& with) {
  std::string out(text);
  out.replace(out.find(what), what.size(), with);
  return out;
}

}  // namespace

std::string page_transport_script() {
  return replace_once(kTransport, "SUB_FRAME_ERROR", script_value(std::string(kSubFrameCallError)));
}

std::string bridge_script() { return replace_once(kBridge, "HANDLER_NAME", script_value(kMessageHandler)); }

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__WENDLE_IPC__ && window.__WENDLE_IPC__.__deliver(";
  out += script_value(std::string(event));
  out += ',';
  out += payload_json;
  out += ");";
  return out;
}

}  // namespace platform::linux_gtk
