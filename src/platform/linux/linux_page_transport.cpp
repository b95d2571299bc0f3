// The page transport of the real backend: script messages and their
// pending replies, the custom scheme and its content types, the page scripts
// and the events sent to pages.
#include "platform/linux/linux_application.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/bridge_scripts.h"
#include "platform/linux/callback_target.h"
#include "platform/linux/page_message.h"
#include "platform/main_thread_check.h"
#include "platform/page_script.h"
#include "platform/shared/url_parts.h"

namespace platform::linux_gtk {

namespace {

// A message up to this size is read in place: even all small numbers, the
// slowest kind to read (15 MiB of them took 13 s), read in about 15 ms.
constexpr std::size_t kMessageReadOnMainBytes = 16 * 1024;

// The pending answer of one script message: WebKit's reply and the script
// context its value must be made in. Used and freed on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const IpcAnswer& answer) {
    if (answer) {
      const auto text = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      // WebKit takes the error as a C string, which would end it at a NUL:
      // it travels as a JSON string literal, which the bridge reads back.
      const auto text =
          core::JsonValue(answer.error().text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

// Frees a pending reply on the main thread. One whose answer came after the
// loop ended is dropped on another thread, where its WebKit objects may not
// be released, and nothing will send it any more: it is kept for the rest of
// the process instead.
void release_pending(PendingReply* pending) {
  if (linux_gtk::on_main_thread()) {
    delete pending;
    return;
  }
  static std::mutex kept_lock;
  static auto* kept = new std::vector<PendingReply*>();
  std::lock_guard lock(kept_lock);
  kept->push_back(pending);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  // The sink runs exactly once (an unanswered reply is answered when dropped),
  // so it owns the pending reply and frees it on the main thread.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)), release_pending);
  // The answer takes the reply with it, so that the task which sends it on
  // the main thread holds the last reference and frees it there.
  IpcReply ipc_reply([pending = std::move(pending), weak_app = target->app](IpcAnswer answer) mutable {
    auto deliver = [pending = std::move(pending), answer = std::move(answer)] { pending->send(answer); };
    if (auto app = weak_app.lock()) (void)app->here_or_post(std::move(deliver));
  });
  auto app = target->app.lock();
  if (!app) {
    ipc_reply.reject("application is shutting down");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  app->on_ipc_message(target->name, std::move(message), std::move(ipc_reply));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  if (!app) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "application is shutting down");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  ProtocolRequest req;
  req.url = webkit_uri_scheme_request_get_uri(request);
  req.path = shared::path_of(req.url);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) {
      req.window_label = label;
    }
  }
  const ProtocolResponse res = app->on_protocol_request(target->name, req);

  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_set_content_type(headers, res.content_type.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void delete_scheme_target(gpointer data) { delete static_cast<CallbackTarget*>(data); }

// Header names are tokens and values single lines: anything else would let a
// handler's text split the response.
bool is_safe_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A header name as it can go into a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
  return out;
}

std::string guess_content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".woff", "font/woff"},                {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},         {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [ext, type] : table) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

void add_script(WebKitUserContentManager* manager, WebKitUserScript* script) {
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

core::Status LinuxApplication::on_protocol_registered(const std::string& scheme) {
  auto register_it = [this, scheme] {
    webkit_web_context_register_uri_scheme(web_context(), scheme.c_str(), on_scheme_request,
                                           new CallbackTarget{std::static_pointer_cast<LinuxApplication>(shared_from_this()), scheme},
                                           delete_scheme_target);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  return run_on_main(register_it);
}

core::Result<WebKitUserContentManager*> LinuxApplication::make_page_transport(const std::string& label) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                              kBridgeWorld)) {
    g_object_unref(manager);
    return core::fail("the IPC message handler could not be registered");
  }
  std::weak_ptr<LinuxApplication> weak = std::static_pointer_cast<LinuxApplication>(shared_from_this());
  g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                        G_CALLBACK(on_script_message), new CallbackTarget{weak, label}, delete_target,
                        GConnectFlags(0));
  install_page_scripts(manager);
  return manager;
}

core::Status LinuxApplication::emit(std::string_view event, const core::JsonValue& payload) {
  const auto script = for_pages(event_delivery_script(event, script_value(payload)));
  return run_on_main([this, script]() -> core::Status {
    if (script.empty()) return core::ok();
    for (const auto& [label, entry] : windows_) {
      if (!document_takes_events(label)) continue;
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    return core::ok();
  });
}

core::Status LinuxApplication::emit_to(std::string_view label, std::string_view event, const core::JsonValue& payload) {
  // Looked at when the script is due, on the main thread: the document may
  // change while the event waits in the queue.
  return run_on_main([&]() -> core::Status {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return core::fail("window not found: {}", label);
    return emit_on_main(*entry, event, payload);
  });
}

core::Status LinuxApplication::emit_on_main(WindowEntry& entry, std::string_view event, const core::JsonValue& payload) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  // The script checks its own document's origin once more.
  const auto script = for_pages(event_delivery_script(event, script_value(payload)));
  if (script.empty() || !document_takes_events(entry.label)) return core::ok();
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return core::ok();
}

std::string LinuxApplication::for_pages(std::string_view script) const {
  auto origins = page_origins();
  if (!origins) return std::string(script);
  return guard_by_origin(script, *origins);
}

void LinuxApplication::install_page_scripts(WebKitUserContentManager* manager) {
  auto add = [&](const std::string& source, WebKitUserContentInjectedFrames frames, const char* world) {
    const std::string guarded = for_pages(source);
    if (guarded.empty()) return;
    add_script(manager, world ? webkit_user_script_new_for_world(guarded.c_str(), frames,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                                 nullptr, nullptr)
                              : webkit_user_script_new(guarded.c_str(), frames,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  };
  add(page_transport_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  for (const auto& script : page_scripts()) {
    add(script.source,
        script.frames == ScriptFrames::all ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        nullptr);
  }
  add(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kBridgeWorld);
}

void LinuxApplication::set_page_origins(std::vector<std::string> origins) {
  ApplicationBase::set_page_origins(std::move(origins));
  // Documents loaded from now on get the scripts for the new origins.
  (void)run_on_main([this] {
    for (const auto& [label, entry] : windows_) {
      webkit_user_content_manager_remove_all_scripts(entry->scripts);
      install_page_scripts(entry->scripts);
    }
  });
}

void LinuxApplication::on_ipc_message(const std::string& label, std::string message, IpcReply reply) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (message.size() <= kMessageReadOnMainBytes && messages_in_reading_ == 0) {
    auto request = read_page_message(label, message);
    if (!request) {
      reply.reject(std::move(request.error()).text());
      return;
    }
    dispatch_ipc(std::move(*request), std::move(reply));
    return;
  }
  // Reading a large message (up to the cap) takes seconds for a payload of
  // many small values. It is read on the reader, and dispatched back here in
  // arrival order: the messages behind it queue too, so that no call
  // overtakes an earlier one.
  if (!message_reader_) message_reader_ = std::make_unique<core::SerialWorker>("page-messages");
  ++messages_in_reading_;
  std::weak_ptr<LinuxApplication> weak = std::static_pointer_cast<LinuxApplication>(shared_from_this());
  // The tasks are copied and the reply is not: they share it. The sink takes
  // the answer to the main thread, whichever thread drops the last holder.
  auto held = std::make_shared<IpcReply>(std::move(reply));
  const bool queued =
      message_reader_->submit([weak, label, message = std::move(message), reply = held]() mutable {
        auto request = std::make_shared<core::Result<IpcRequest>>(read_page_message(label, message));
        std::string().swap(message);
        auto app = weak.lock();
        if (!app) return;  // the dropped reply answers the call
        (void)app->post_to_main([weak, request, reply] {
          auto owner = weak.lock();
          if (!owner) return;
          --owner->messages_in_reading_;
          if (!*request) {
            reply->reject(std::move(request->error()).text());
            return;
          }
          owner->dispatch_ipc(std::move(**request), std::move(*reply));
        });
      });
  if (!queued) {
    --messages_in_reading_;
    held->reject("application is shutting down");
  }
}

ProtocolResponse LinuxApplication::on_protocol_request(const std::string& scheme, const ProtocolRequest& request) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  ProtocolResponse response = answer_protocol(scheme, request);
  bool policy_lost = false;
  std::erase_if(response.headers, [&](const auto& h) {
    if (is_safe_header(h.first, h.second)) return header_name_equals(h.first, "Content-Type");
    std::fprintf(stderr, "[protocol] %s: dropped a header that cannot be sent: %s\n", scheme.c_str(),
                 printable(h.first).c_str());
    if (header_name_equals(h.first, "Content-Security-Policy")) policy_lost = true;
    return true;
  });
  // Served without its policy the page would run unguarded.
  if (policy_lost) {
    ProtocolResponse failed;
    failed.status = 500;
    failed.content_type = "text/plain; charset=utf-8";
    failed.body = "the page's Content-Security-Policy header cannot be sent";
    return failed;
  }
  if (response.content_type.empty() || !is_safe_header("Content-Type", response.content_type)) {
    response.content_type = guess_content_type(request.path);
  }
  return response;
}

}  // namespace platform::linux_gtk
