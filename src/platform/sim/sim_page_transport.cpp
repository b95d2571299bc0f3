// The simulated page transport: the calls and events a test plays for a
// page, their answers, the events sent to pages and the custom scheme.
#include "platform/sim/sim_application.h"

#include "platform/main_thread_check.h"
#include "platform/shared/url_parts.h"

namespace platform::sim {

namespace {

// Bytes are recorded by their count alone: three bytes become {"bytes": 3}.
nlohmann::json payload_json(const IpcPayload& payload) {
  if (const auto* json = std::get_if<core::JsonValue>(&payload)) return *json;
  return {{"bytes", std::get<std::vector<std::uint8_t>>(payload).size()}};
}

}  // namespace

// ---- SimAnswer

bool SimAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

std::optional<IpcAnswer> SimAnswer::peek() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

IpcAnswer SimAnswer::wait() const {
  std::unique_lock lock(mutex_);
  // Waits without a limit. The predicate also covers an answer set before the wait began. On the
  // main thread this would block a call still queued there; answer_call uses run_until with a
  // limit instead.
  cv_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

void SimAnswer::set(IpcAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    // A second answer would replace the first; the value is never cleared, so ready stays true
    // once it is.
    answer_ = std::move(answer);
  }
  cv_.notify_all();
}

core::Status SimApplication::emit(std::string_view event, const core::JsonValue& payload) {
  record("app", "emit", {{"event", event}, {"payload", payload}});
  if (auto failure = scripted_failure("emit", "app")) return core::fail(*failure);
  std::vector<std::string> labels;
  {
    std::lock_guard lock(state_mutex_);
    // The labels are copied so that document_takes_events is asked without state_mutex_ held. A
    // window may close in between, hence the new lookup before each event is stored.
    labels = window_order_;
  }
  for (const auto& label : labels) {
    if (!document_takes_events(label)) continue;
    std::lock_guard lock(state_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      it->second.emitted.push_back(PageEvent{std::string(event), payload, label});
    }
  }
  return core::ok();
}

core::Status SimApplication::emit_to(std::string_view label, std::string_view event, const core::JsonValue& payload) {
  const std::string target(label);
  // Asked before window_op rather than inside its callback. A withheld event still gives success.
  const bool takes = document_takes_events(target);
  return window_op(target, "emit", {{"event", event}, {"payload", payload}}, [&](SimWindowState& w) -> core::Status {
    // Withheld from a document of another origin, as on the desktop.
    if (takes) w.emitted.push_back(PageEvent{std::string(event), payload, target});
    return core::ok();
  });
}

// ---- Playing pages and users

std::shared_ptr<SimAnswer> SimApplication::play_call(SimPageCall call) {
  auto answer = std::make_shared<SimAnswer>();
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  // The task shares ownership of the application and the answer, so both last until it has run,
  // even if the caller drops the answer.
  auto posted = here_or_post([self, call = std::move(call), answer] { self->do_play_call(call, answer); });
  // Without this a caller would wait for a call that was never queued.
  if (!posted) answer->set(core::fail(posted.error()));
  return answer;
}

IpcAnswer SimApplication::answer_call(SimPageCall call, std::chrono::milliseconds limit) {
  auto answer = play_call(std::move(call));
  // After a timeout the call itself goes on; its late answer lands in the shared object, which
  // nobody here reads any more.
  if (!run_until([&] { return answer->ready(); }, limit)) {
    return core::fail("no answer within {} ms", limit.count());
  }
  return *answer->peek();
}

// Turns a played call into a request in the order window, frame, payload, headers. The first check
// that fails rejects the reply and ends there, so such a call is neither recorded nor dispatched.
void SimApplication::do_play_call(const SimPageCall& call, const std::shared_ptr<SimAnswer>& answer) {
  WENDLE_ASSERT_MAIN_THREAD(on_main_thread());
  IpcReply reply([answer](IpcAnswer a) { answer->set(std::move(a)); });
  const auto state = window_state(call.window_label);
  if (!state) {
    reply.reject(fmt::format("window not found: {}", call.window_label));
    return;
  }
  if (call.from_sub_frame) {
    reply.reject(std::string(kSubFrameCallError));
    return;
  }
  IpcRequest request;
  request.command = call.command;
  request.payload = call.payload;
  // Raw text, when given, takes the place of call.payload. Its size is checked before parsing, and
  // a text of exactly the limit passes.
  if (call.payload_text) {
    if (call.payload_text->size() > kMaxPageMessageBytes) {
      reply.reject(std::string(kPageMessageTooLargeError));
      return;
    }
    auto parsed = core::parse_json_text(*call.payload_text);
    if (!parsed) {
      reply.reject(std::move(parsed.error()).text());
      return;
    }
    request.payload = std::move(*parsed);
  }
  request.window_label = call.window_label;
  // A call may name an address other than the window's. The origin is derived from whichever is
  // used, so the two agree.
  request.url = call.url.value_or(state->url);
  request.origin = shared::origin_of(request.url);
  request.headers = call.headers;
  // Three cases: omitted leaves the headers as the call gave them, a key in the call is used as it
  // is, and otherwise the configured key is used. It is set after the headers are copied, so it
  // overwrites an entry of the same name.
  if (!call.omit_invoke_key) {
    std::string key;
    if (call.invoke_key) {
      key = *call.invoke_key;
    } else {
      key = configured_invoke_key();
    }
    request.headers[std::string(kInvokeKeyHeader)] = key;
  }
  // Recorded before the dispatch, which moves the request away.
  record(call.window_label, "ipc", {{"command", call.command}, {"payload", payload_json(request.payload)}});
  dispatch_ipc(std::move(request), std::move(reply));
}

void SimApplication::play_page_event(std::string window_label, std::string name, core::JsonValue payload) {
  PageEvent event{std::move(name), std::move(payload), std::move(window_label)};
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  (void)here_or_post([self, event = std::move(event)] { self->deliver_page_event(event); });
}

ProtocolResponse SimApplication::play_protocol_request(std::string url, std::string window_label) {
  // Every played request is a GET; the path comes from the address, as does the scheme that
  // selects the answer.
  ProtocolRequest request{url, shared::path_of(url), "GET", std::move(window_label)};
  return answer_protocol(shared::scheme_of(url), request);
}

}  // namespace platform::sim
