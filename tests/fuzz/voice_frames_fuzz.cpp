// echotap's upstream byte stream as the shell decodes it. The first two bytes
// pick where the stream is cut in two; the decoder must act the same whether
// the bytes come at once or in two reads, send the start signal at most once
// and take nothing once it has ended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "native_desktop/voice_frames.h"

namespace {

using namespace wendle::native_desktop;

// One line per action, so two runs can be compared.
std::string describe(const std::vector<VoiceReaderAction>& actions, int& signals) {
  std::string out;
  for (const auto& a : actions) {
    if (a.signal) {
      ++signals;
      out += std::holds_alternative<VoiceReady>(*a.signal) ? "ready" : "fail:" + std::get<std::string>(*a.signal);
    }
    if (a.event) out += " event:" + voice_output_json(*a.event).dump();
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = stream.empty() ? 0 : ((data[0] << 8) | data[1]) % (stream.size() + 1);

  int whole_signals = 0;
  VoiceUpstreamDecoder whole;
  std::string whole_text = describe(whole.feed(stream), whole_signals);
  FUZZ_CHECK(whole.ended() || whole.pending_bytes() < kVoiceFrameHeader + kVoiceFrameMaxPayload);
  whole_text += describe(whole.end_of_stream(), whole_signals);

  int split_signals = 0;
  VoiceUpstreamDecoder split;
  std::string split_text = describe(split.feed(stream.substr(0, cut)), split_signals);
  split_text += describe(split.feed(stream.substr(cut)), split_signals);
  split_text += describe(split.end_of_stream(), split_signals);

  FUZZ_CHECK(whole_text == split_text);
  FUZZ_CHECK(whole_signals <= 1 && split_signals <= 1);
  FUZZ_CHECK(whole.ended() && split.ended());
  // Ended: no more bytes, no more actions.
  FUZZ_CHECK(whole.feed(stream).empty() && whole.end_of_stream().empty());
  return 0;
}
