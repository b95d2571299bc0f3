#pragma once
// Calls built the way the shell hands them to the router, with a reply that
// can be awaited from the test thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "main/router.h"

namespace wendle::test {

struct Answer {
  core::Result<core::JsonValue> value = core::fail("unanswered");
  std::thread::id thread;
};

class AnswerBox {
 public:
  void put(core::Result<core::JsonValue> value) {
    std::lock_guard lock(mutex_);
    answers_ += 1;
    answer_ = Answer{std::move(value), std::this_thread::get_id()};
    changed_.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_ > 0; })) return std::nullopt;
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  Answer answer_;
};

// A page's request and the reply that puts its answer into a box.
struct PageCall {
  IpcRequest request;
  IpcReply reply;
};

inline PageCall make_call(std::string command, IpcPayload payload, std::shared_ptr<AnswerBox> box,
                          std::optional<std::string> window = std::string("main")) {
  PageCall call;
  call.request.command = std::move(command);
  call.request.payload = std::move(payload);
  call.request.window_label = window.value_or("");
  call.reply = IpcReply([box](core::Result<core::JsonValue> value) { box->put(std::move(value)); });
  return call;
}

// The router's two entries, for a call made above.
inline void invoke(PageCall call, const RouterContext& context) {
  invoke_shell_command(std::move(call.request), std::move(call.reply), context);
}
inline bool route(PageCall& call, const RouterContext& context) {
  return route_shell_command(call.request, call.reply, context);
}

inline core::JsonValue json(std::string_view text) {
  auto parsed = core::parse_json_text(text);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *parsed;
}

// The error text of an answer, or "<ok: value>" for a success.
inline std::string describe(const core::Result<core::JsonValue>& value) {
  if (value) return "<ok: " + value->dump() + ">";
  return value.error().text();
}

}  // namespace wendle::test
