#pragma once
// The upstream frames of echotap and what the shell makes of them: a pure
// decoder that turns bytes into the start-signal values and page events of
// "voice-aec:output", with no pipe or thread in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace wendle::native_desktop {

inline constexpr std::string_view kVoiceAecOutputEvent = "voice-aec:output";
inline constexpr std::uint32_t kVoiceFrameMaxPayload = 1'048'576;
inline constexpr std::size_t kVoiceFrameHeader = 5;

enum class VoiceFrameKind : std::uint8_t { audio = 1, levels = 2, ready = 3, error = 4, diagnostic = 5 };

// The payload of one "voice-aec:output" event.
struct VoiceAecOutputPayload {
  std::string kind;  // "audio", "levels", "error", "diagnostic"
  std::optional<std::string> data;
  std::optional<float> mic;
  std::optional<float> playback;
  std::optional<std::string> message;

  static VoiceAecOutputPayload error(std::string message);
};

// Always the five keys in order, null for what is absent. A float is written
// in its shortest form that reads back as the same float (0.1f as 0.1); a
// float that is not finite is null.
core::JsonValue voice_output_json(const VoiceAecOutputPayload& payload);
core::JsonValue shortest_float_json(float value);

// What the reader tells the starter.
struct VoiceReady {};
using VoiceStartValue = std::variant<VoiceReady, std::string>;

// One step the reader takes, in stream order: a value for the start signal
// (sent only while the start is unanswered), a page event, or both; the
// signal always goes first.
struct VoiceReaderAction {
  std::optional<VoiceStartValue> signal;
  std::optional<VoiceAecOutputPayload> event;
};

// Splits the upstream byte stream into frames and decides, per frame, what
// reaches the starter and the pages.
class VoiceUpstreamDecoder {
 public:
  // Appends bytes and handles every whole frame. After a fatal frame (too
  // large) the decoder has ended and takes no more bytes.
  std::vector<VoiceReaderAction> feed(std::string_view bytes);
  // End of stream: bytes of an unfinished frame are dropped.
  std::vector<VoiceReaderAction> end_of_stream();
  // A failed read or open ends the stream with this text.
  std::vector<VoiceReaderAction> fail(std::string text);

  bool ended() const { return ended_; }
  bool answered() const { return answered_; }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  void report_error(std::vector<VoiceReaderAction>& out, std::string text, bool sets_answered);

  std::string pending_;
  bool answered_ = false;
  bool ended_ = false;
};

// The texts the reader reports.
inline constexpr std::string_view kUpstreamClosedText = "voice AEC upstream FIFO closed";

}  // namespace wendle::native_desktop
