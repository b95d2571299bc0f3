#include "platform/ipc.h"

#include <atomic>
#include <mutex>

namespace platform {

struct IpcReply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!answered.exchange(true) && sink) sink(core::fail(std::string(kUnansweredCallError)));
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool IpcReply::answer(IpcAnswer answer) const {
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

bool IpcReply::resolve(core::JsonValue value) const { return answer(IpcAnswer(std::move(value))); }

bool IpcReply::reject(std::string message) const { return answer(core::fail(std::move(message))); }

bool IpcReply::answered() const { return state_->answered.load(); }

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> find_header(const std::map<std::string, std::string>& headers,
                                       std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace platform
