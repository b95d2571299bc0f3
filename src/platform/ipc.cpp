/*
 * Gives each page call one answer through a heap-allocated sink held in an atomic pointer: whoever
 * swaps the pointer for null owns the sink, runs it and frees it, so two answers cannot both go
 * out. Beside it, header names are compared with only ASCII letters folded.
 */
#include "platform/ipc.h"

namespace platform {

// An empty function is stored as null, so such a reply is not pending and answer never calls an
// empty std::function, which would throw.
IpcReply::IpcReply(Sink sink) : sink_(sink ? new Sink(std::move(sink)) : nullptr) {}

IpcReply::IpcReply(IpcReply&& other) noexcept : sink_(other.sink_.exchange(nullptr)) {}

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
  if (this != &other) {
    (void)reject(std::string(kUnansweredCallError));
    sink_.store(other.sink_.exchange(nullptr));
  }
  return *this;
}

IpcReply::~IpcReply() { (void)reject(std::string(kUnansweredCallError)); }

bool IpcReply::answer(IpcAnswer answer) {
  std::unique_ptr<Sink> sink(sink_.exchange(nullptr));
  if (!sink) return false;
  (*sink)(std::move(answer));
  return true;
}

bool IpcReply::resolve(core::JsonValue value) { return answer(IpcAnswer(std::move(value))); }

bool IpcReply::reject(std::string message) { return answer(core::fail(std::move(message))); }

bool IpcReply::pending() const { return sink_.load() != nullptr; }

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
