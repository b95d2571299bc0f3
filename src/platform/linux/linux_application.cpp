#include "platform/linux/linux_application.h"

#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/boot_trace.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/file_replace.h"
#include "core/termination_signal.h"
#include "platform/linux/bridge_scripts.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/overlay_drawing.h"
#include "platform/linux/page_message.h"
#include "platform/page_script.h"
#include "platform/shared/url_parts.h"


namespace platform::linux_gtk {

namespace {

constexpr const char* kLabelKey = "wendle-window-label";
// A message up to this size is read in place: even all small numbers, the
// slowest kind to read (15 MiB of them took 13 s), read in about 15 ms.
constexpr std::size_t kMessageReadOnMainBytes = 16 * 1024;

// Runs `fn` now on the main thread, else queues it there through the
// application. Without an application (or once its loop has ended) a task
// from another thread is dropped: nothing would ever run it.
void here_or_on_main(const std::weak_ptr<LinuxApplication>& app, std::function<void()> fn) {
  if (linux_gtk::on_main_thread()) {
    fn();
    return;
  }
  if (auto strong = app.lock()) (void)strong->post_to_main(std::move(fn));
}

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
          core::JsonValue(answer.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

struct CallbackTarget {
  std::weak_ptr<LinuxApplication> app;
  std::string name;  // window label or scheme
};

void delete_target(gpointer data, GClosure*) { delete static_cast<CallbackTarget*>(data); }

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
    here_or_on_main(weak_app, std::move(deliver));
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

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  return (app && !app->on_delete_event(target->name)) ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) app->on_window_destroyed(target->name);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_screen_composited_changed(GdkScreen*, gpointer data) {
  if (auto app = static_cast<std::weak_ptr<LinuxApplication>*>(data)->lock()) app->on_composited_changed();
}

void delete_weak_app(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<LinuxApplication>*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) {
    app->on_page_load(target->name, event == WEBKIT_LOAD_FINISHED ? PageLoadPhase::finished : PageLoadPhase::started);
  }
}

const char* load_event_name(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      return "started";
    case WEBKIT_LOAD_REDIRECTED:
      return "redirected";
    case WEBKIT_LOAD_COMMITTED:
      return "committed";
    case WEBKIT_LOAD_FINISHED:
      return "finished";
  }
  return "changed";
}

void on_load_committed_signal(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (const char* uri = webkit_web_view_get_uri(view)) {
    const std::string_view address(uri);
    core::boot_trace(fmt::format("page-load-{} {} {}", load_event_name(event), target->name,
                                 address.substr(0, address.find('?'))));
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto app = target->app.lock()) app->on_load_committed(target->name);
}

// A crashed web process leaves its page blank: load it again. One that ends
// with the shell is no crash: the signal that ends the shell from a terminal
// reaches the web processes of its group too, and WebKit cannot tell that
// from a crash.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  if (!app || app->tearing_down() || core::termination_signal_received()) return;
  fmt::print(stderr, "web process of window {} ended ({}); reloading\n", target->name,
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  webkit_web_view_reload(view);
}

gboolean on_decide_policy_signal(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  return (app && app->on_decide_policy(target->name, decision, type)) ? TRUE : FALSE;
}

// One download waiting for its destination: the download and its window.
struct PendingDownload {
  WebKitDownload* download;
  std::weak_ptr<LinuxApplication> app;
  std::string label;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* pending = static_cast<PendingDownload*>(data);
  auto app = pending->app.lock();
  if (!app) {
    webkit_download_cancel(download);
    return TRUE;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  DownloadRequest asked{pending->label, uri ? uri : "", suggested ? suggested : ""};
  // The answer may come from any thread, after the user chose: the download
  // waits for it, held here.
  auto* held = WEBKIT_DOWNLOAD(g_object_ref(download));
  auto decide = [held, weak_app = pending->app](std::optional<std::string> path) {
    auto apply = [held, path = std::move(path)] {
      if (path && !path->empty()) {
        gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        if (file_uri != nullptr) {
          webkit_download_set_allow_overwrite(held, TRUE);
          webkit_download_set_destination(held, file_uri);
          g_free(file_uri);
        } else {
          webkit_download_cancel(held);
        }
      } else {
        webkit_download_cancel(held);
      }
      g_object_unref(held);
    };
    here_or_on_main(weak_app, std::move(apply));
  };
  app->on_download_destination(asked, std::move(decide));
  return TRUE;
}

void delete_pending_download(gpointer data, GClosure*) { delete static_cast<PendingDownload*>(data); }

void on_download_started_signal(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) app->on_download_started(download);
}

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

LinuxApplication::LinuxApplication() : posted_(linux_gtk::MainLoopQueue::create()) {}

core::Result<std::shared_ptr<LinuxApplication>> LinuxApplication::create() {
  // The web processes, which WebKit starts with this process's environment,
  // paint the layers of a page drawn with compositing (the transparent
  // overlays; the other windows are drawn without it) on the processor, and
  // composite them as before. Painted through Skia on the software GL
  // renderer, the hidden appshot overlay's web process kept about 100 MiB
  // more at 1920 x 1080 (in use, not memory its heaps had kept), and its
  // card took longer to be ready. A value the user set stands; the programs
  // the shell starts do not get it.
  core::env_set_own_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  core::boot_trace("gtk-init");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return core::fail("cannot open display {}: GTK could not be initialised",
                      display && *display ? display : "(DISPLAY is not set)");
  }
  core::boot_trace("gtk-initialised");
  linux_gtk::mark_current_thread_as_main();
  auto app = std::shared_ptr<LinuxApplication>(new LinuxApplication());
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n > 0) {
    exe.resize(static_cast<std::size_t>(n));
    app->executable_ = std::move(exe);
  }
  // GDK follows the owner of the compositing manager's selection.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    app->composited_handler_ =
        g_signal_connect_data(screen, "composited-changed", G_CALLBACK(on_screen_composited_changed),
                              new std::weak_ptr<LinuxApplication>(app), delete_weak_app, GConnectFlags(0));
  }
  return app;
}

void LinuxApplication::on_composited_changed() {
  for (auto& [label, entry] : windows_) {
    if (!entry->transparent) continue;
    WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
    const bool redrawn = webkit_settings_get_hardware_acceleration_policy(settings) !=
                         transparent_page_policy(gtk_widget_get_screen(entry->window));
    // A page keeps the drawing mode it was loaded in: what it drew on opaque
    // black stays black once a compositing manager blends the window, and a
    // page drawn with compositing shows nothing without one until it moves.
    // A page whose owner sets it up on load is loaded again in the new mode;
    // another keeps its state and only parts of it may show stale. A
    // released page is loaded by its owner's next reload, in the mode of then.
    const char* uri = webkit_web_view_get_uri(entry->view);
    const bool reloads = redrawn && entry->on_page_load && !entry->page_released && uri != nullptr && *uri != '\0';
    // A compositing manager that came would show the window whole with what
    // it drew on black: it leaves the screen until its page has loaded anew.
    // One that went leaves it cut to what its page paints.
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(entry->window)) != FALSE;
    const bool held = reloads && entry->wants_visible && composited;
    if (held) {
      entry->hidden_until_loaded = true;
      gtk_widget_hide(entry->window);
    }
    // A compositing manager that finds the window already made, unmapped,
    // may take it for an opaque one and shadow it across the screen once it
    // is mapped: made again at its next show, it is new to it. That holds
    // for one just taken off the screen too, which it may not have seen.
    if (redrawn && (!entry->wants_visible || held) && !gtk_widget_get_mapped(entry->window)) {
      // Made again where it was: GTK forgets the place with the window.
      int x = 0, y = 0;
      GdkWindow* gdk = gtk_widget_get_window(entry->window);
      if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
      gtk_widget_unrealize(entry->window);
      if (gdk != nullptr) gtk_window_move(GTK_WINDOW(entry->window), x, y);
    }
    follow_compositing(entry->window, entry->view, composited);
    sync_overlay_window(*entry);
    if (!reloads) continue;
    if (!entry->wants_visible) {
      entry->reload_when_shown = true;
      continue;
    }
    // What the old process drew stays the view's picture until the new page
    // paints, and shows black where the window is now whole: it goes with
    // the process.
    if (held) webkit_web_view_terminate_web_process(entry->view);
    webkit_web_view_reload(entry->view);
  }
}

void LinuxApplication::raise_overlays() {
  for (auto& [label, entry] : windows_) {
    if (!entry->transparent || !gtk_widget_get_mapped(entry->window)) continue;
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window)) gdk_window_raise(gdk);
  }
}

LinuxApplication::~LinuxApplication() {
  // Normally gone with the loop. GTK may be called on the main thread only:
  // a last reference dropped elsewhere leaves them to the process's end.
  if (on_main_thread()) destroy_native_objects();
}

void LinuxApplication::destroy_native_objects() {
  tearing_down_ = true;
  if (composited_handler_ != 0) {
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, composited_handler_);
    composited_handler_ = 0;
  }
  auto windows = std::move(windows_);
  window_order_.clear();
  for (auto& [label, entry] : windows) gtk_widget_destroy(entry->window);
  windows.clear();
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

void LinuxApplication::at_loop_end(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  loop_end_hooks_.push_back(std::move(hook));
}

void LinuxApplication::at_loop_quit(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  loop_quit_hooks_.push_back(std::move(hook));
}

void LinuxApplication::after_loop() {
  posted_->close();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(loop_end_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  hooks.clear();
  destroy_native_objects();
}

bool LinuxApplication::on_main_thread() const { return linux_gtk::on_main_thread(); }

core::Status LinuxApplication::post_to_main(std::function<void()> task) {
  if (loop_state() == LoopState::ended) return core::fail(std::string(kLoopNotRunningError));
  return posted_->post(std::move(task));
}

void LinuxApplication::run_loop() { gtk_main(); }

void LinuxApplication::quit_loop() {
  gtk_main_quit();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(loop_quit_hooks_);
  }
  for (auto& hook : hooks) hook();
}

void LinuxApplication::end_as_terminated() {
  if (loop_state() == LoopState::running) quit_loop();
}

void LinuxApplication::restart_process() {
  // A command line is at most the system's argument limit (2 MB here).
  const std::string cmdline = core::read_regular_file("/proc/self/cmdline", 4u << 20).value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const auto end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string program = executable_.empty() ? std::string("/proc/self/exe") : executable_;
  // The environment the program was given, without what it set for itself.
  std::vector<std::string> env_store = core::EnvBlock::inherit().entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    fmt::print(stderr, "restart failed: could not start the program again\n");
  }
}

// Made when a protocol or a web view first needs it, not with the
// application: WebKit sets up EGL here, which takes a large part of the
// start-up, and the program starts its web server before that. Not made
// again once the native objects are gone.
WebKitWebContext* LinuxApplication::web_context() {
  if (context_ == nullptr && !tearing_down_) {
    core::boot_trace("webkit-context-creating");
    context_ = webkit_web_context_new();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    core::boot_trace("webkit-context-created");
    g_signal_connect_data(context_, "download-started", G_CALLBACK(on_download_started_signal),
                          new CallbackTarget{std::static_pointer_cast<LinuxApplication>(shared_from_this()), ""},
                          delete_target, GConnectFlags(0));
  }
  return context_;
}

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

WindowEntry* LinuxApplication::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

core::Result<std::shared_ptr<Window>> LinuxApplication::create_window(const WindowDescription& description) {
  std::optional<core::Result<std::shared_ptr<Window>>> out;
  auto ran = run_on_main([&] { out.emplace(create_window_on_main(description)); });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

core::Result<std::shared_ptr<Window>> LinuxApplication::create_window_on_main(const WindowDescription& d) {
  if (!is_valid_window_label(d.label)) return core::fail("invalid window label: {}", d.label);
  if (find(d.label) != nullptr) return core::fail("a window with label {} already exists", d.label);
  auto weak = std::weak_ptr<LinuxApplication>(std::static_pointer_cast<LinuxApplication>(shared_from_this()));

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                              kBridgeWorld)) {
    g_object_unref(manager);
    return core::fail("the IPC message handler could not be registered");
  }
  g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                        G_CALLBACK(on_script_message), new CallbackTarget{weak, d.label}, delete_target,
                        GConnectFlags(0));
  install_page_scripts(manager);

  // Each window keeps a web process of its own. A related view could share
  // one, but a web process holds at most one page drawn without compositing
  // (a second one crashes it), and composited overlays in a shared process
  // cost more than a process of their own (see the README's overlay figures).
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(d.label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing off for ordinary windows: measured at about two thirds of the
  // memory for the same page and no slower. A transparent window needs it on
  // under a compositing manager: without it the pixels a page clears never
  // reach the screen, and an animation leaves its earlier frames behind. The
  // environment's WEBKIT_DISABLE_COMPOSITING_MODE still decides for every
  // window.
  webkit_settings_set_hardware_acceleration_policy(settings, d.transparent
                                                                 ? transparent_page_policy(gdk_screen_get_default())
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (d.transparent) {
    draw_only_damage(settings);
    draw_where_the_page_paints(view, webkit_web_view_get_user_content_manager(view));
  }
  if (const char* console = std::getenv("WENDLE_WEBKIT_CONSOLE"); console && *console == '1') {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  // A transparent window is an overlay: no window manager frames, shadows,
  // lists or focuses it, and the compositing manager draws no shadow under
  // a window that covers the screen (a framed one it does, and dims the
  // whole screen).
  GtkWidget* window = gtk_window_new(d.transparent ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, d.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(d.size.width), static_cast<int>(d.size.height));
  if (d.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(d.min_size->width);
    geometry.min_height = static_cast<int>(d.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gw, d.decorations);
  gtk_window_set_resizable(gw, d.resizable);
  gtk_window_set_keep_above(gw, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, d.skip_taskbar);
  gtk_window_set_focus_on_map(gw, d.focus);
  if (d.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  apply_window_settings(window, view, d);
  if (d.transparent) take_each_frame_before_the_next(window);
  if (d.position) gtk_window_move(gw, static_cast<int>(d.position->x), static_cast<int>(d.position->y));
  // Before the view is in the window: the view's own handlers of the
  // window's moves come after the overlay's.
  if (d.transparent) follow_where_the_page_says(window, view, webkit_web_view_get_user_content_manager(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<WindowEntry>();
  entry->label = d.label;
  entry->window = window;
  entry->view = view;
  entry->scripts = webkit_web_view_get_user_content_manager(view);
  entry->on_page_load = d.on_page_load;
  entry->always_on_top = d.always_on_top;
  entry->transparent = d.transparent;
  entry->wants_visible = d.visible;
  if (d.on_page_load) {
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new CallbackTarget{weak, d.label},
                          delete_target, GConnectFlags(0));
  }
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_committed_signal), new CallbackTarget{weak, d.label},
                        delete_target, GConnectFlags(0));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy_signal), new CallbackTarget{weak, d.label},
                        delete_target, GConnectFlags(0));
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new CallbackTarget{weak, d.label}, delete_target, GConnectFlags(0));
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_window_delete), new CallbackTarget{weak, d.label},
                        delete_target, GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), new CallbackTarget{weak, d.label}, delete_target,
                        GConnectFlags(0));
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
  windows_.emplace(d.label, std::move(entry));
  window_order_.push_back(d.label);

  if (!d.url.empty()) {
    note_shell_load(d.label, d.url);
    webkit_web_view_load_uri(view, d.url.c_str());
  }
  WindowEntry& placed = *windows_.find(d.label)->second;
  if (d.visible) {
    if (cut_overlay_window(placed)) map_window(placed);
    if (!d.transparent) raise_overlays();
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
  return make_window_handle(d.label, weak);
}

std::shared_ptr<Window> LinuxApplication::window(std::string_view label) {
  bool exists = false;
  auto ran = run_on_main([&] { exists = find(label) != nullptr; });
  if (!ran || !exists) return nullptr;
  return make_window_handle(std::string(label),
                            std::static_pointer_cast<LinuxApplication>(shared_from_this()));
}

std::vector<std::string> LinuxApplication::window_labels() {
  std::vector<std::string> labels;
  (void)run_on_main([&] { labels = window_order_; });
  return labels;
}

WindowEntry* LinuxApplication::window_entry(std::string_view label) { return find(label); }

core::Status LinuxApplication::close_on_main(WindowEntry& entry, bool ask) {
  const std::string label = entry.label;
  GtkWidget* widget = entry.window;
  if (ask && !handle_close_request(label)) return core::ok();
  // The handler may have closed it already.
  if (WindowEntry* still = find(label); still != nullptr && still->window == widget) gtk_widget_destroy(widget);
  return core::ok();
}

bool LinuxApplication::on_delete_event(const std::string& label) {
  if (tearing_down_) return true;
  return handle_close_request(label);
}

void LinuxApplication::on_window_destroyed(const std::string& label) {
  if (tearing_down_) return;
  if (windows_.erase(label) == 0) return;
  std::erase(window_order_, label);
  document_gone(label);
  if (loop_state() == LoopState::ended) return;
  handle_window_destroyed(label, windows_.empty() && loop_state() == LoopState::running);
}

void LinuxApplication::on_page_load(const std::string& label, PageLoadPhase phase) {
  WindowEntry* entry = find(label);
  if (entry == nullptr || !entry->on_page_load || tearing_down_) return;
  // A copy: the handler may close the window and free its entry.
  auto handler = entry->on_page_load;
  handler(make_window_handle(label, std::static_pointer_cast<LinuxApplication>(shared_from_this())), phase);
  if (phase != PageLoadPhase::finished) return;
  if (WindowEntry* loaded = find(label); loaded != nullptr && loaded->hidden_until_loaded) {
    loaded->hidden_until_loaded = false;
    sync_overlay_window(*loaded);
  }
}

void LinuxApplication::dispatch_menu_item(const std::string& id) {
  RunEvent event = MenuItemEvent{id};
  dispatch_run_event(event);
}

core::Status LinuxApplication::set_default_window_icon(const std::vector<std::filesystem::path>& png_files) {
  core::Status result = core::ok();
  auto ran = run_on_main([&] {
    GList* pixbufs = nullptr;
    for (const auto& file : png_files) {
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
      if (!pixbuf) {
        result = core::fail("window icon {}: {}", file.string(), error ? error->message : "unreadable");
        if (error) g_error_free(error);
        g_list_free_full(pixbufs, g_object_unref);
        return;
      }
      pixbufs = g_list_append(pixbufs, pixbuf);
    }
    // Every window without an icon of its own takes these, and so does the
    // about box's logo.
    gtk_window_set_default_icon_list(pixbufs);
    g_list_free_full(pixbufs, g_object_unref);
  });
  if (!ran) return ran;
  return result;
}

core::Result<std::vector<Monitor>> LinuxApplication::monitors() {
  return run_on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry, work;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work);
      const char* model = gdk_monitor_get_model(monitor);
      out.push_back(Monitor{model ? model : fmt::format("monitor-{}", i),
                            Rect{{double(geometry.x), double(geometry.y)}, {double(geometry.width), double(geometry.height)}},
                            Rect{{double(work.x), double(work.y)}, {double(work.width), double(work.height)}},
                            double(gdk_monitor_get_scale_factor(monitor)), gdk_monitor_is_primary(monitor) != FALSE});
    }
    return out;
  });
}

core::Result<Point> LinuxApplication::pointer_position() {
  return run_on_main([]() -> core::Result<Point> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return core::fail("no pointer device");
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    return Point{x, y};
  });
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

core::Status LinuxApplication::load_on_main(WindowEntry& w, const std::string& url) {
  if (url.empty()) return core::fail("cannot navigate to an empty address");
  note_shell_load(w.label, url);
  webkit_web_view_load_uri(w.view, url.c_str());
  return core::ok();
}

void LinuxApplication::on_load_committed(const std::string& label) {
  WindowEntry* entry = find(label);
  if (entry == nullptr || tearing_down_) return;
  const char* uri = webkit_web_view_get_uri(entry->view);
  document_committed(label, uri ? uri : "");
}

bool LinuxApplication::on_decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here is the top frame told apart from a sub-frame: a document of
    // another origin never commits in the top frame, whatever led to it
    // (a page's script, a redirect).
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (may_show_document(label, uri ? uri : "", false)) return false;
    // A file to save is no document: the download's own check refuses it.
    const char* filename = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
        (filename != nullptr && *filename != '\0')) {
      webkit_policy_decision_download(decision);
      return true;
    }
    (void)may_show_document(label, uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return true;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  NavigationRequest asked;
  asked.url = uri ? uri : "";
  asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  asked.user_click =
      gesture && (asked.new_window ||
                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  if (!asked.new_window && !asked.user_click) {
    // A navigation action does not tell which frame it is for: a sub-frame
    // may load what it likes, and the top frame's document is checked when
    // its answer arrives (above).
    return false;
  }
  if (handle_navigation(label, asked) == NavigationVerdict::allow) return false;
  webkit_policy_decision_ignore(decision);
  return true;
}

void LinuxApplication::on_download_started(WebKitDownload* download) {
  std::string label;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    if (const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) label = l;
  }
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        new PendingDownload{download, std::static_pointer_cast<LinuxApplication>(shared_from_this()),
                                            label},
                        delete_pending_download, GConnectFlags(0));
}

void LinuxApplication::on_download_destination(const DownloadRequest& request, DownloadDestination decide) {
  start_download(request, std::move(decide));
}

void LinuxApplication::on_ipc_message(const std::string& label, std::string message, IpcReply reply) {
  if (message.size() <= kMessageReadOnMainBytes && messages_in_reading_ == 0) {
    auto request = read_page_message(label, message);
    if (!request) {
      reply.reject(std::move(request.error()));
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
            reply->reject(std::move(request->error()));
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
