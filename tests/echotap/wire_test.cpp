// The command line, the upstream frame bytes, the level measure and the
// capture conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "echotap/arguments.h"
#include "echotap/converter.h"
#include "echotap/frame.h"
#include "fakes.h"

namespace echotap {
namespace {

// One command line, program name included, and its expected result. The last three fields are read
// only when `ok` is true.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> argv;
  bool ok;
  std::string upstream;
  std::string downstream;
  // Empty means that no device may be reported at all, which differs from a device with an empty
  // name.
  std::optional<std::string> device;
};

// The rows fix that options come in any order, that the last of a repeated option wins and that
// only the device name is trimmed. A path is whatever follows its option, even "--x" or an empty
// string.
TEST(Arguments, ParsesTheTableOfCommandLines) {
  const std::vector<ArgumentCase> cases = {
      {"both paths", {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d"}, true, "/u", "/d", {}},
      {"any order with device",
       {"echotap", "--input-device", "  USB Mic\n", "--downstream-fifo", "/d", "--upstream-fifo", "/u"},
       true, "/u", "/d", "USB Mic"},
      {"later value wins",
       {"echotap", "--upstream-fifo", "/first", "--downstream-fifo", "/d", "--upstream-fifo", "/second"},
       true, "/second", "/d", {}},
      {"blank device is no device",
       {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d", "--input-device", " \t\n "},
       true, "/u", "/d", {}},
      {"Unicode white space and newlines trimmed",
       {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d", "--input-device",
        "\u00a0\u3000USB\u00a0Mic\u2028\u0085\u2009"},
       true, "/u", "/d", "USB\u00a0Mic"},
      {"only Unicode white space is no device",
       {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d", "--input-device", "\u00a0\u3000\u2029\u200a"},
       true, "/u", "/d", {}},
      {"a zero-width space is no white space",
       {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d", "--input-device", "\u200bMic"},
       true, "/u", "/d", "\u200bMic"},
      {"values taken unchanged", {"echotap", "--upstream-fifo", "--x", "--downstream-fifo", ""}, true, "--x", "", {}},
      {"no arguments", {"echotap"}, false, "", "", {}},
      {"unknown option", {"echotap", "--upstream-fifo", "/u", "--downstream-fifo", "/d", "--verbose", "1"}, false, "", "", {}},
      {"option without value", {"echotap", "--upstream-fifo", "/u", "--downstream-fifo"}, false, "", "", {}},
      {"device alone", {"echotap", "--input-device", "Mic"}, false, "", "", {}},
      {"downstream missing", {"echotap", "--upstream-fifo", "/u"}, false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Arguments::parse(c.argv);
    // Must be an ASSERT: the lines below read either the error or the value, and only one of them
    // exists. A mismatch therefore ends the whole table, not just this row.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      // Every kind of bad command line gives the same usage text, without saying what was wrong.
      EXPECT_EQ(parsed.error(),
                "usage: echotap --upstream-fifo <path> --downstream-fifo <path> [--input-device <name>]");
      continue;
    }
    EXPECT_EQ(parsed->upstreamFifoPath, c.upstream);
    EXPECT_EQ(parsed->downstreamFifoPath, c.downstream);
    EXPECT_EQ(parsed->inputDeviceName, c.device);
  }
}

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}
// Takes `a` by value, so the caller's bytes stay as they were. The view of a literal leaves out
// its closing zero, so "ready" adds 5 bytes, as its length field says.
std::vector<uint8_t> concat(std::vector<uint8_t> a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

TEST(Frames, AreByteExactForEveryKind) {
  // -2 shows that the sign survives (fe ff), and 0x1234 shows the byte order (34 12).
  const std::vector<int16_t> pcm = {1, -2, 0x1234};
  std::vector<uint8_t> pcm_bytes;
  for (int16_t s : pcm) {
    pcm_bytes.push_back(static_cast<uint8_t>(s & 0xff));
    // Going through uint16_t makes the shift work on a non-negative number: -2 becomes 0xfffe,
    // whose high byte is 0xff.
    pcm_bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
  }
  std::vector<uint8_t> long_payload(70000, 0xab);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> expected;
  };
  // 70000 is 0x11170, so the length bytes are 70 11 01 00. A length cut to 16 bits would announce
  // only 4464 bytes.
  std::vector<uint8_t> long_expected = bytes({1, 0x70, 0x11, 0x01, 0x00});
  long_expected.insert(long_expected.end(), long_payload.begin(), long_payload.end());
  const std::vector<Case> cases = {
      {"audio", encode_frame(OutputFrameKind::audio, pcm_bytes),
       bytes({1, 6, 0, 0, 0, 0x01, 0x00, 0xfe, 0xff, 0x34, 0x12})},
      {"audio, length over 16 bits", encode_frame(OutputFrameKind::audio, long_payload), long_expected},
      {"levels at zero", encode_frame(OutputFrameKind::levels, levels_payload(0.0f, 0.0f)),
       bytes({2, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"levels 0.25 and 1.0", encode_frame(OutputFrameKind::levels, levels_payload(0.25f, 1.0f)),
       bytes({2, 8, 0, 0, 0, 0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x80, 0x3f})},
      {"ready", encode_frame(OutputFrameKind::ready, text_bytes("ready")), concat(bytes({3, 5, 0, 0, 0}), "ready")},
      {"error", encode_frame(OutputFrameKind::error, text_bytes("AEC_CAPTURE_STALLED")),
       concat(bytes({4, 19, 0, 0, 0}), "AEC_CAPTURE_STALLED")},
      {"stopped", encode_frame(OutputFrameKind::diagnostic, text_bytes("stopped")),
       concat(bytes({5, 7, 0, 0, 0}), "stopped")},
      {"empty diagnostic", encode_frame(OutputFrameKind::diagnostic, {}), bytes({5, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame, c.expected);
  }
}

TEST(Levels, RmsOfLittleEndianSamples) {
  // No samples must give 0, not the NaN of a mean over nothing.
  EXPECT_EQ(rms({}), 0.0f);
  EXPECT_EQ(rms(bytes({0x7f})), 0.0f);  // a lone odd byte is no sample
  // Bytes 00 80 are -32768, so samples are scaled by 32768; dividing by 32767 would give about
  // 1.00003 and fail here.
  EXPECT_FLOAT_EQ(rms(bytes({0x00, 0x80, 0x00, 0x80})), 1.0f);  // full-scale negative
  EXPECT_FLOAT_EQ(rms(bytes({0x00, 0x40, 0x00, 0xc0, 0x55})), 0.5f);  // +0.5, -0.5, odd byte ignored
  std::vector<uint8_t> sine;
  // One second holds 440 whole periods, so no partial period skews the mean. A sine of amplitude
  // 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
  for (int i = 0; i < 16000; ++i) {
    const auto s = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 16000.0)));
    sine.push_back(static_cast<uint8_t>(s & 0xff));
    sine.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
  }
  EXPECT_NEAR(rms(sine), 0.5 / std::sqrt(2.0), 1e-3);
}

// Frequency from upward zero crossings.
double estimate_hz(const std::vector<int16_t>& samples, double rate) {
  int crossings = 0;
  // A sample of exactly 0 counts as positive, so a rise through -5, 0, 5 is counted once.
  for (size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  // Needs at least one sample; an empty vector gives NaN, which fails the check at the caller.
  return crossings * rate / static_cast<double>(samples.size());
}

// Sends 40 consecutive buffers of a 440 Hz tone through one converter and checks the length, pitch
// and loudness of the joined output, so that lost samples, seams or a wrong channel show up.
TEST(Converter, ResamplesChannelZeroTo16kMonoAcrossBuffers) {
  struct Case {
    double rate;
    uint32_t channels;
    uint32_t capacity_for_1024;
  };
  // The capacities are the converted length rounded up, plus one: 1024 frames at 48000 Hz make
  // 341.33 samples, so 342 + 1 = 343. The 16000 Hz case changes no rate and tests the choice of
  // channel.
  for (const Case& c : {Case{48000, 1, 343}, Case{24000, 1, 684}, Case{44100, 2, 373}, Case{16000, 4, 1025}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(Converter::output_capacity(16000, c.rate, 1024), c.capacity_for_1024);
    // Created once per case, not per buffer, so that whatever it carries from one buffer to the
    // next is tested as well.
    auto converter = Converter::create({c.rate, c.channels}, 16000);
    ASSERT_TRUE(converter.has_value()) << converter.error();
    std::vector<int16_t> out;
    uint64_t position = 0;
    for (int i = 0; i < 40; ++i) {
      // The tone is on channel 0 only; other channels carry a louder, different tone.
      auto buffer = testing::tone(440, 0.5, c.rate, 1024, position, c.channels, 0);
      // Samples are interleaved, so frame f has its channel 1 at f * channels + 1. Mono skips the
      // loop, as that index would hit the next sample of the tone itself.
      for (uint32_t f = 0; f < 1024 && c.channels > 1; ++f) {
        buffer[f * c.channels + 1] = static_cast<float>(0.9 * std::sin(2 * M_PI * 3000 * (position + f) / c.rate));
      }
      // Moves the phase on, so that both tones continue without a jump into the next buffer.
      position += 1024;
      InputBuffer in{buffer.data(), 1024, {c.rate, c.channels}};
      auto converted = (*converter)->convert(in, c.capacity_for_1024);
      ASSERT_TRUE(converted.has_value());
      EXPECT_LE(converted->size(), c.capacity_for_1024);
      out.insert(out.end(), converted->begin(), converted->end());
    }
    const double expected_samples = 40 * 1024 * 16000 / c.rate;
    // 80 samples are 5 ms at 16 kHz. For 48000 Hz input about 13653 samples are expected.
    EXPECT_NEAR(static_cast<double>(out.size()), expected_samples, 80);
    // At that length one crossing is worth about 1.2 Hz, so the tolerance allows about four wrong
    // ones. Taking channel 1, or a mix led by it, would come out near 3000 Hz.
    EXPECT_NEAR(estimate_hz(out, 16000), 440, 5);
    std::vector<uint8_t> pcm;
    // Leaves out the first 25 ms, where a resampler may still be settling and would lower the RMS.
    for (size_t i = 400; i < out.size(); ++i) {
      pcm.push_back(static_cast<uint8_t>(out[i] & 0xff));
      pcm.push_back(static_cast<uint8_t>((static_cast<uint16_t>(out[i]) >> 8) & 0xff));
    }
    // Channel 1 alone would measure about 0.64 in place of 0.354.
    EXPECT_NEAR(rms(pcm), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(Converter, RefusesFormatsItCannotConvert) {
  // No channels, no rate, and a rate that is not a whole number of hertz: each must be refused on
  // creation, before any audio is passed in.
  for (AudioFormat format : {AudioFormat{48000, 0}, AudioFormat{0, 1}, AudioFormat{44100.5, 1}}) {
    EXPECT_FALSE(Converter::create(format, 16000).has_value());
  }
}

}  // namespace
}  // namespace echotap
