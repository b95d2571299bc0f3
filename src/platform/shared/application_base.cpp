/*
 * Carries the platform-neutral half of the application: the loop's life cycle, page events,
 * protocol answers, navigation and download rules, and the entry check for IPC calls. A backend
 * supplies the native loop and reports what happens through the handle_, document_ and dispatch_
 * methods, which apply the rules and then call the registered handlers. Loop state, listeners,
 * content and policy each have their own mutex. Handlers are copied out under the lock and called
 * after it is released, so they can call back into this object.
 */
#include "platform/shared/application_base.h"

#include <algorithm>
#include <cctype>

#include "core/crypto.h"
#include "platform/shared/body_decoding.h"
#include "platform/shared/main_thread_call.h"
#include "platform/shared/url_parts.h"

#include <cstdio>

namespace platform::shared {

int ApplicationBase::run(RunEventHandler handler) {
  // The ready event goes out before the native loop starts, and the exit event after it has
  // returned.
  begin_loop(std::move(handler));
  run_loop();
  return end_loop();
}

void ApplicationBase::begin_loop(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    // Set before the ready event is sent, because handle_exit_request drops requests in any other
    // state.
    state_ = LoopState::running;
  }
  RunEvent ready = ReadyEvent{};
  dispatch_run_event(ready);
}

int ApplicationBase::end_loop() {
  int code;
  {
    std::lock_guard lock(mutex_);
    code = exit_code_;
  }
  RunEvent exit = ExitEvent{code};
  dispatch_run_event(exit);
  bool restart;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::ended;
    // Both conditions are needed. If a handler prevents a restart, the flag stays set, and a later
    // exit with code 0 must still be an ordinary exit.
    restart = restart_requested_ && code == kRestartExitCode;
  }
  // Follows the change to ended, on which run_on_main turns new callers away; this deals with the
  // calls already waiting.
  waits_.release();
  after_loop();
  if (restart) restart_process();
  // No run event comes after the loop; the handler usually holds what holds
  // this application, so keeping it would keep both alive for good.
  RunEventHandler released;
  {
    std::lock_guard lock(mutex_);
    // Swapped out rather than cleared in place, so the handler and whatever it captured are
    // destroyed after the lock is released.
    released.swap(handler_);
  }
  return code;
}

ApplicationBase::LoopState ApplicationBase::loop_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The event is passed by reference so that a handler can set its prevented flag, which the callers
// below read back afterwards.
void ApplicationBase::dispatch_run_event(RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
}

core::Status ApplicationBase::request_exit(int code) {
  if (loop_state() == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  // The posted task may run after the application is gone; a weak pointer neither keeps it alive
  // nor dangles.
  std::weak_ptr<ApplicationBase> weak = weak_from_this();
  return post_to_main([weak, code] {
    if (auto self = weak.lock()) self->handle_exit_request(code);
  });
}

core::Status ApplicationBase::request_restart() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    restart_requested_ = true;
  }
  // Called once the block above has released mutex_, which request_exit takes again through
  // loop_state.
  return request_exit(kRestartExitCode);
}

bool ApplicationBase::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

// Runs the exit decision: the handler is asked first, and only an unprevented request stores its
// code and stops the loop. A prevented one leaves exit_code_ as it was. With no code, as after the
// last window closed, the exit code is 0.
void ApplicationBase::handle_exit_request(std::optional<int> code) {
  if (loop_state() != LoopState::running) return;
  RunEvent event = ExitRequestedEvent{code};
  dispatch_run_event(event);
  if (std::get<ExitRequestedEvent>(event).prevented) return;
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code.value_or(0);
  }
  quit_loop();
}

// Returns true when the window may close. With no handler set nothing can prevent it, so the
// answer is true.
bool ApplicationBase::handle_close_request(const std::string& label) {
  RunEvent event = WindowCloseRequestedEvent{label};
  dispatch_run_event(event);
  return !std::get<WindowCloseRequestedEvent>(event).prevented;
}

void ApplicationBase::handle_window_destroyed(const std::string& label, bool was_last) {
  // Windows torn down after the loop has ended are not reported, since the exit event is the last
  // one.
  if (loop_state() == LoopState::ended) return;
  RunEvent event = WindowDestroyedEvent{label};
  dispatch_run_event(event);
  // Asked after the destroyed event, so the handler has already heard of the window when it
  // decides whether to keep the loop running.
  if (was_last) handle_exit_request(std::nullopt);
}

// Runs the task on the main thread and, from another thread, waits for it up to main_wait_bound_.
// On the main thread it runs directly, even after the loop has ended: posting and then waiting
// there would block the very thread that has to run the task.
core::Status ApplicationBase::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return core::ok();
  }
  if (loop_state() == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  return waits_.wait([this](std::function<void()> t) { return post_to_main(std::move(t)); }, std::move(task),
                     main_wait_bound_.load());
}

ListenerId ApplicationBase::listen(std::string event, PageEventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  // Ids only count up, so a stale id given to unlisten removes nothing instead of hitting a newer
  // listener.
  const auto id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), false});
  return id;
}

ListenerId ApplicationBase::once(std::string event, PageEventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  const auto id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), true});
  return id;
}

void ApplicationBase::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

// Collects the matching handlers under the lock and calls them afterwards. A once listener is
// erased before its handler runs, so sending the same event from inside that handler does not
// trigger it again. A handler already collected still runs if an earlier one unlistens it.
void ApplicationBase::deliver_page_event(const PageEvent& event) {
  std::vector<PageEventHandler> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.event != event.name) {
        ++it;
        continue;
      }
      handlers.push_back(it->second.handler);
      it = it->second.once ? listeners_.erase(it) : std::next(it);
    }
  }
  for (const auto& handler : handlers) handler(event);
}

namespace {
// Accepts a lower-case letter followed by lower-case letters, digits, "+", "-" or ".", so "my-app"
// passes while "App" and "1app" fail. Schemes with a built-in meaning on the web are excluded.
bool is_valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '+' || c == '-' || c == '.')) return false;
  }
  static const char* const reserved[] = {"http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss"};
  for (const char* r : reserved) {
    if (scheme == r) return false;
  }
  return true;
}
}  // namespace

core::Status ApplicationBase::register_protocol(std::string scheme, ProtocolHandler handler) {
  if (!is_valid_scheme(scheme)) return core::fail("cannot register protocol scheme: {}", scheme);
  {
    std::lock_guard lock(content_mutex_);
    // A second registration fails and leaves the first handler in place.
    if (protocols_.contains(scheme)) return core::fail("protocol scheme already registered: {}", scheme);
    protocols_.emplace(scheme, std::move(handler));
  }
  return on_protocol_registered(scheme);
}

ProtocolResponse ApplicationBase::answer_protocol(const std::string& scheme, const ProtocolRequest& request) {
  ProtocolHandler handler;
  {
    std::lock_guard lock(content_mutex_);
    if (auto it = protocols_.find(scheme); it != protocols_.end()) handler = it->second;
  }
  ProtocolResponse response;
  if (!handler) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "not found";
    return response;
  }
  response = handler(request);
  if (response.encoding == ContentEncoding::brotli) {
    auto decoded = brotli_decompress(response.body);
    if (!decoded) {
      // A fresh response is built, so none of the handler's headers or its status go out with the
      // error.
      ProtocolResponse failed;
      failed.status = 500;
      failed.content_type = "text/plain; charset=utf-8";
      failed.body = "response body could not be decoded: " + decoded.error().text();
      return failed;
    }
    response.body = std::move(*decoded);
    response.encoding = ContentEncoding::identity;
  }
  // A length set by the handler could describe the compressed body, and an encoding header would
  // announce compression that has just been undone.
  std::erase_if(response.headers, [](const auto& header) {
    return header_name_equals(header.first, "Content-Encoding") || header_name_equals(header.first, "Content-Length");
  });
  return response;
}

void ApplicationBase::add_page_script(PageScript script) {
  std::lock_guard lock(content_mutex_);
  page_scripts_.push_back(std::move(script));
}

std::vector<PageScript> ApplicationBase::page_scripts() const {
  std::lock_guard lock(content_mutex_);
  return page_scripts_;
}

std::string ApplicationBase::configured_invoke_key() const {
  std::lock_guard lock(content_mutex_);
  return invoke_key_;
}

void ApplicationBase::set_ipc_handler(std::string invoke_key, IpcHandler handler) {
  std::lock_guard lock(content_mutex_);
  invoke_key_ = std::move(invoke_key);
  ipc_handler_ = std::move(handler);
}

namespace {
// An address as it goes into a log line: a data: address can be megabytes.
std::string loggable(std::string_view url) {
  constexpr std::size_t kMax = 200;
  // Cuts before cleaning, so the work stays bounded: an address of 5000 characters becomes 200
  // plus "...". Control characters turn into "?" to keep one address on one log line.
  std::string out(url.substr(0, kMax));
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  if (url.size() > kMax) out += "...";
  return out;
}
}  // namespace

// Reduces each entry to its origin and drops duplicates and opaque ones. Once this has been called
// the restriction is on, even if no entry survives, because the optional then holds an empty list.
void ApplicationBase::set_page_origins(std::vector<std::string> origins) {
  std::vector<std::string> normal;
  for (const auto& origin : origins) {
    std::string o = shared::origin_of(origin);
    if (o != "null" && std::find(normal.begin(), normal.end(), o) == normal.end()) normal.push_back(std::move(o));
  }
  std::lock_guard lock(policy_mutex_);
  page_origins_ = std::move(normal);
}

std::optional<std::vector<std::string>> ApplicationBase::page_origins() const {
  std::lock_guard lock(policy_mutex_);
  return page_origins_;
}

void ApplicationBase::set_external_link_handler(ExternalLinkHandler handler) {
  std::lock_guard lock(policy_mutex_);
  external_link_handler_ = std::move(handler);
}

void ApplicationBase::add_document_observer(DocumentObserver observer) {
  std::lock_guard lock(policy_mutex_);
  document_observers_.push_back(std::move(observer));
}

void ApplicationBase::set_download_handler(DownloadHandler handler) {
  std::lock_guard lock(policy_mutex_);
  download_handler_ = std::move(handler);
}

// Remembers an address the shell loads itself, so that handle_navigation and may_show_document
// accept it for this window although its origin may not be listed. Each address is kept once per
// label.
void ApplicationBase::note_shell_load(const std::string& label, const std::string& url) {
  if (url.empty()) return;
  std::lock_guard lock(policy_mutex_);
  auto& loads = shell_loads_[label];
  if (std::find(loads.begin(), loads.end(), url) == loads.end()) loads.push_back(url);
}

NavigationVerdict ApplicationBase::handle_navigation(const std::string& label, const NavigationRequest& request) {
  NavigationVerdict verdict;
  ExternalLinkHandler external;
  {
    std::lock_guard lock(policy_mutex_);
    auto loads = shell_loads_.find(label);
    // Decided under the lock because page_origins_ is passed by reference.
    verdict = decide_navigation(request, page_origins_,
                                loads == shell_loads_.end() ? std::vector<std::string>{} : loads->second);
    external = external_link_handler_;
  }
  if (verdict == NavigationVerdict::allow) return verdict;
  std::fprintf(stderr, "[navigation] window %s: refused %s%s\n", label.c_str(),
               request.new_window ? "a new window for " : "", loggable(request.url).c_str());
  if (verdict == NavigationVerdict::open_externally) {
    if (external) {
      external(request.url);
    } else {
      // With nobody to take the link, the caller is told refuse, so open_externally is returned
      // only when the handler was called.
      verdict = NavigationVerdict::refuse;
    }
  }
  return verdict;
}

// Gives the answer for a document address without regard to clicks or new windows: a page address,
// or one the shell loaded into this window. With report false, a refusal is not logged.
bool ApplicationBase::may_show_document(const std::string& label, const std::string& url, bool report) {
  bool allowed;
  {
    std::lock_guard lock(policy_mutex_);
    allowed = is_page_url(url, page_origins_);
    if (!allowed) {
      auto loads = shell_loads_.find(label);
      allowed = loads != shell_loads_.end() && std::find(loads->second.begin(), loads->second.end(), url) !=
                                                   loads->second.end();
    }
  }
  if (!allowed && report) std::fprintf(stderr, "[navigation] window %s: refused %s\n", label.c_str(), loggable(url).c_str());
  return allowed;
}

void ApplicationBase::document_committed(const std::string& label, const std::string& url) {
  std::vector<DocumentObserver> observers;
  {
    std::lock_guard lock(policy_mutex_);
    // Stored before the observers run, so document_url already gives the new address when they
    // ask.
    documents_[label] = url;
    observers = document_observers_;
  }
  for (const auto& observer : observers) observer(label, url);
}

void ApplicationBase::document_gone(const std::string& label) {
  std::vector<DocumentObserver> observers;
  {
    std::lock_guard lock(policy_mutex_);
    documents_.erase(label);
    // Forgotten with the window, so a later window under the same label does not inherit its
    // permitted addresses.
    shell_loads_.erase(label);
    observers = document_observers_;
  }
  for (const auto& observer : observers) observer(label, std::string());
}

std::string ApplicationBase::document_url(const std::string& label) const {
  std::lock_guard lock(policy_mutex_);
  auto it = documents_.find(label);
  return it == documents_.end() ? std::string() : it->second;
}

// Tells whether page events may go to the window's current document. A shell-loaded document of an
// unlisted origin may be shown, yet it gets false here.
bool ApplicationBase::document_takes_events(const std::string& label) const {
  std::lock_guard lock(policy_mutex_);
  if (!page_origins_) return true;
  auto it = documents_.find(label);
  // Before its first commit a window holds its initial empty document.
  if (it == documents_.end() || it->second.empty()) return true;
  return is_page_url(it->second, page_origins_);
}

void ApplicationBase::start_download(const DownloadRequest& request, DownloadDestination decide) {
  DownloadHandler handler;
  bool allowed;
  {
    std::lock_guard lock(policy_mutex_);
    auto doc = documents_.find(request.window_label);
    // The view points into documents_, so it is used only while the lock is held.
    allowed = is_page_download(doc == documents_.end() ? std::string_view() : std::string_view(doc->second),
                               request.url, page_origins_);
    handler = download_handler_;
  }
  if (!allowed || !handler) {
    std::fprintf(stderr, "[download] window %s: refused %s\n", request.window_label.c_str(),
                 loggable(request.url).c_str());
    // A refusal is answered too, so the backend is not left waiting for a destination. On the
    // other path that duty passes to the handler along with decide.
    decide(std::nullopt);
    return;
  }
  handler(request, std::move(decide));
}

// Admits a call only with the configured invoke key. The checks run in order: a key header must be
// present, a handler must be set, and the key must match. Each failure rejects the reply with its
// own error and ends there.
void ApplicationBase::dispatch_ipc(IpcRequest request, IpcReply reply) {
  std::optional<std::string> key;
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
    if (header_name_equals(it->first, kInvokeKeyHeader)) {
      key = std::move(it->second);
      // The key is moved out first, since erasing destroys the header; the loop must then stop
      // because the iterator is no longer valid.
      request.headers.erase(it);
      break;
    }
  }
  if (!key) {
    reply.reject(std::string(kMissingInvokeKeyError));
    return;
  }
  std::string expected;
  IpcHandler handler;
  {
    std::lock_guard lock(content_mutex_);
    expected = invoke_key_;
    handler = ipc_handler_;
  }
  if (!handler) {
    reply.reject(std::string(kNoIpcHandlerError));
    return;
  }
  // While no key is configured every call is refused; otherwise an empty header would equal the
  // empty key. The constant-time comparison keeps its duration from showing how much of a key
  // matched.
  if (expected.empty() || !core::constant_time_equal(*key, expected)) {
    reply.reject(std::string(kInvalidInvokeKeyError));
    return;
  }
  handler(std::move(request), std::move(reply));
}

}  // namespace platform::shared
