#pragma once
// Calls from pages to native commands, and their one-shot answers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace platform {

inline constexpr std::string_view kInvokeKeyHeader = "Wendle-Invoke-Key";
inline constexpr std::string_view kMissingInvokeKeyError = "missing Wendle-Invoke-Key header";
// The whole answer to a call with a wrong key: it never reaches the handler.
inline constexpr std::string_view kInvalidInvokeKeyError = "invalid Wendle-Invoke-Key header";
inline constexpr std::string_view kSubFrameCallError = "IPC calls from sub-frames are refused";
inline constexpr std::string_view kUnansweredCallError = "command ended without an answer";
inline constexpr std::string_view kNoIpcHandlerError = "no IPC handler is installed";
// A page message larger than this is refused unread: parsing it would hold
// the main thread for seconds.
inline constexpr std::size_t kMaxPageMessageBytes = 16u * 1024u * 1024u;
inline constexpr std::string_view kPageMessageTooLargeError = "IPC message refused: it is larger than 16 MiB";

// A JSON value, or raw bytes when the page sent an ArrayBuffer or typed array.
// Object members keep the page's order and repeats, so that the reader of a
// record can refuse a repeated field.
using IpcPayload = std::variant<core::JsonValue, std::vector<std::uint8_t>>;

class Application;

// One page call: what the platform delivers, and what the shell's entry adds
// after the grant check before the router takes it.
struct IpcRequest {
  std::string command;
  IpcPayload payload;
  // The label of the window that holds the calling web view; empty when the
  // web view is not a window's.
  std::string window_label;
  // The calling frame's origin ("http://localhost:8180", "wendle://localhost")
  // and full address, taken where page code cannot forge them.
  std::string origin;
  std::string url;
  // Request headers, names as the page gave them. The invoke key is checked
  // and removed before a handler sees the request.
  std::map<std::string, std::string> headers;
  // Set by the shell's entry: the application the handlers act on, and the
  // scopes of the grants that let the call through (a grant without a scope
  // adds none).
  std::shared_ptr<Application> app;
  std::vector<std::uint64_t> grant_scopes;
};

// The answer a page receives: a JSON value (members in the order they were
// written), or an error text that rejects the page's promise with that text.
using IpcAnswer = core::Result<core::JsonValue>;

// The answer channel of one call: it answers exactly once. It moves, never
// copies; one dropped (or replaced by a move) before it answered answers
// `kUnansweredCallError`, so a page never waits forever. Of answers given
// from several threads the first wins and the others return false. The sink
// runs on the thread that answers; one that must reach the page on another
// thread takes the answer there itself.
class IpcReply {
 public:
  using Sink = std::function<void(IpcAnswer)>;

  // Answers nothing.
  IpcReply() = default;
  explicit IpcReply(Sink sink);
  IpcReply(IpcReply&& other) noexcept;
  IpcReply& operator=(IpcReply&& other) noexcept;
  IpcReply(const IpcReply&) = delete;
  IpcReply& operator=(const IpcReply&) = delete;
  ~IpcReply();

  // False, sending nothing, once the call has its answer.
  bool resolve(core::JsonValue value);
  bool reject(std::string message);
  bool answer(IpcAnswer answer);
  // Whether an answer is still to be sent through this reply.
  bool pending() const;

 private:
  std::atomic<Sink*> sink_{nullptr};
};

// Runs on the main thread for every call that passed the invoke-key check.
using IpcHandler = std::function<void(IpcRequest, IpcReply)>;

bool header_name_equals(std::string_view a, std::string_view b);

// Case-insensitive header lookup.
std::optional<std::string> find_header(const std::map<std::string, std::string>& headers,
                                       std::string_view name);

}  // namespace platform
