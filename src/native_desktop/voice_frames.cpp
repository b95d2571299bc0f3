/*
 * Turns the byte stream from echotap into actions for its reader, and output payloads into JSON.
 * The decoder gathers bytes until a whole frame is there, then emits an action that may carry an
 * event, a signal answering the pending start, or both. answered_ records that the start has had
 * its answer, so later frames yield events only. ended_ is final: after an oversized frame or the
 * end of the stream, further calls return nothing.
 */
#include "native_desktop/voice_frames.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/text.h"

namespace wendle::native_desktop {

VoiceAecOutputPayload VoiceAecOutputPayload::error(std::string message) {
  VoiceAecOutputPayload p;
  p.kind = "error";
  p.message = std::move(message);
  return p;
}

// For example, 0.1f widened directly would print as 0.10000000149011612; going through its
// shortest text gives 0.1.
core::JsonValue shortest_float_json(float value) {
  // JSON has no NaN or infinity, and a levels frame can hold either bit pattern, so these become
  // null.
  if (!std::isfinite(value)) return nullptr;
  // The float's own shortest digits, read back as a double: the JSON writer
  // then prints those digits instead of the float's widened binary value.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

// All five keys are written for every kind, with null where the payload has no value.
core::JsonValue voice_output_json(const VoiceAecOutputPayload& payload) {
  core::JsonValue out = core::JsonValue::object();
  out["kind"] = payload.kind;
  out["data"] = payload.data ? core::JsonValue(*payload.data) : core::JsonValue(nullptr);
  out["mic"] = payload.mic ? shortest_float_json(*payload.mic) : core::JsonValue(nullptr);
  out["playback"] = payload.playback ? shortest_float_json(*payload.playback) : core::JsonValue(nullptr);
  out["message"] = payload.message ? core::JsonValue(*payload.message) : core::JsonValue(nullptr);
  return out;
}

namespace {

std::uint32_t read_u32_le(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Going through unsigned char stops bytes of 0x80 and above from being sign-extended. The bytes
  // 00 01 00 00 give 256.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

float read_f32_le(const char* p) {
  const std::uint32_t bits = read_u32_le(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// Builds one error action. Before the start is answered, the same text also goes out as the
// start's signal. Callers that end the stream pass false for `sets_answered`, since ended_ already
// rules out a second signal.
void VoiceUpstreamDecoder::report_error(std::vector<VoiceReaderAction>& out, std::string text,
                                        bool sets_answered) {
  VoiceReaderAction action;
  // Copies the text, which is moved into the event below; the order matters.
  if (!answered_) action.signal = VoiceStartValue(text);
  if (sets_answered) answered_ = true;
  action.event = VoiceAecOutputPayload::error(std::move(text));
  out.push_back(std::move(action));
}

// Input may be cut anywhere: one call can complete several frames or none, and an unfinished tail
// stays in pending_ for the next call.
std::vector<VoiceReaderAction> VoiceUpstreamDecoder::feed(std::string_view bytes) {
  std::vector<VoiceReaderAction> out;
  if (ended_) return out;
  pending_.append(bytes);
  std::size_t at = 0;
  // `at` moves only past complete frames, so it never exceeds the size and the unsigned
  // subtraction cannot wrap.
  while (pending_.size() - at >= kVoiceFrameHeader) {
    const auto kind = static_cast<std::uint8_t>(pending_[at]);
    // The length follows the kind byte and counts the payload alone, without the header.
    const std::uint32_t length = read_u32_le(pending_.data() + at + 1);
    if (length > kVoiceFrameMaxPayload) {
      // Decided on the header alone: nothing after it can be trusted.
      report_error(out, fmt::format("voice AEC frame too large: {} bytes", length), false);
      ended_ = true;
      pending_.clear();
      return out;
    }
    if (pending_.size() - at < kVoiceFrameHeader + length) break;
    // This view points into pending_, so each case copies or encodes what it keeps before the
    // erase after the loop.
    const std::string_view payload(pending_.data() + at + kVoiceFrameHeader, length);
    switch (kind) {
      case static_cast<std::uint8_t>(VoiceFrameKind::audio): {
        VoiceAecOutputPayload p;
        p.kind = "audio";
        p.data = core::base64_encode(payload);
        out.push_back({std::nullopt, std::move(p)});
        break;
      }
      case static_cast<std::uint8_t>(VoiceFrameKind::levels):
        if (length == 8) {
          VoiceAecOutputPayload p;
          p.kind = "levels";
          p.mic = read_f32_le(payload.data());
          p.playback = read_f32_le(payload.data() + 4);
          out.push_back({std::nullopt, std::move(p)});
        } else {
          // A wrong length here does not end the stream: the frame is still skipped by its stated
          // length, and decoding goes on.
          report_error(out, fmt::format("voice AEC levels frame has invalid length {}", length), true);
        }
        break;
      case static_cast<std::uint8_t>(VoiceFrameKind::ready):
        // Ready produces a signal but no event, and a repeated ready, or one after an error has
        // answered the start, produces nothing.
        if (!answered_) out.push_back({VoiceStartValue(VoiceReady{}), std::nullopt});
        answered_ = true;
        break;
      case static_cast<std::uint8_t>(VoiceFrameKind::error):
        report_error(out, core::is_valid_utf8(payload) ? std::string(payload) : "voice AEC sidecar failed", true);
        break;
      case static_cast<std::uint8_t>(VoiceFrameKind::diagnostic): {
        VoiceAecOutputPayload p;
        p.kind = "diagnostic";
        p.message = core::is_valid_utf8(payload) ? std::string(payload) : "invalid-diagnostic";
        out.push_back({std::nullopt, std::move(p)});
        break;
      }
      default:
        report_error(out, fmt::format("voice AEC emitted unknown frame kind {}", kind), true);
        break;
    }
    at += kVoiceFrameHeader + length;
  }
  // Consumed frames are dropped in one go, which puts any partial frame at the front for the next
  // feed.
  pending_.erase(0, at);
  return out;
}

std::vector<VoiceReaderAction> VoiceUpstreamDecoder::end_of_stream() {
  return fail(std::string(kUpstreamClosedText));
}

// Ends the stream with one last error, which also answers a start still waiting. A partial frame
// is discarded, and a second call returns nothing.
std::vector<VoiceReaderAction> VoiceUpstreamDecoder::fail(std::string text) {
  std::vector<VoiceReaderAction> out;
  if (ended_) return out;
  report_error(out, std::move(text), false);
  ended_ = true;
  pending_.clear();
  return out;
}

}  // namespace wendle::native_desktop
