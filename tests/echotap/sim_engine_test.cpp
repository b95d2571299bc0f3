// The simulated engine's settings, which the shell's own tests rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "echotap/sim_engine.h"
#include "support.h"

namespace echotap {
namespace {

SimConfig::Source source_of(const SimConfig& c) { return c.source; }

// Stands in for the process environment: a name missing from the map gives a null pointer, as
// getenv does. The returned pointers belong to the map, which outlives the call to from_env.
Result<SimConfig> from(const std::map<std::string, std::string>& env) {
  return SimConfig::from_env([&](const char* name) -> const char* {
    auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

// Sets several variables at once to check that they are read side by side.
TEST(SimConfig, ReadsTheEnvironment) {
  auto config = from({{"ECHOTAP_SIM_INPUT", "tone:1000:0.25"},
                      {"ECHOTAP_SIM_INPUT_RATE", "44100"},
                      {"ECHOTAP_SIM_INPUT_CHANNELS", "2"},
                      {"ECHOTAP_SIM_DEVICES", "Built-in Mic;out:Speakers;;USB Mic"},
                      {"ECHOTAP_SIM_SCRIPT", "0.5:config-change;1:device-add:Headset;2.5:stall"},
                      {"ECHOTAP_SIM_TIME_SCALE", "8"}});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(source_of(*config), SimConfig::Source::tone);
  EXPECT_EQ(config->tone_hz, 1000);
  EXPECT_EQ(config->tone_amplitude, 0.25);
  EXPECT_EQ(config->input_rate, 44100);
  EXPECT_EQ(config->input_channels, 2u);
  // The empty entry between the two semicolons is skipped, leaving three devices. The "out:"
  // prefix marks a device without input and is not part of its name.
  ASSERT_EQ(config->devices.size(), 3u);
  EXPECT_EQ(config->devices[1].name, "Speakers");
  EXPECT_FALSE(config->devices[1].has_input);
  EXPECT_EQ(config->devices[2].name, "USB Mic");
  // A script step is a time in seconds, an action and, for some actions, an argument, separated by
  // colons: "1:device-add:Headset" gives all three.
  ASSERT_EQ(config->script.size(), 3u);
  EXPECT_EQ(config->script[1].action, "device-add");
  EXPECT_EQ(config->script[1].argument, "Headset");
  EXPECT_EQ(config->script[2].at, 2.5);
  EXPECT_EQ(config->time_scale, 8);
}

// Tests the limits and their neighbours, 64 and 65 channels or 7999 and 8000 hertz, along with
// spellings that a lenient number parser would take. "1e0" equals 1 and "+2" equals 2, yet both
// are refused because plain digits are required.
TEST(SimConfig, ChannelsAndRateAreWholeNumbersInRange) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const std::vector<Case> channels = {{"1", "1", true},      {"8", "8", true},       {"64", "64", true},
                                      {"0", "0", false},      {"2.5", "2.5", false},  {"8e88", "8e88", false},
                                      {"65", "65", false},    {"-1", "-1", false},    {"1e0", "1e0", false},
                                      {"+2", "+2", false},    {" 2", " 2", false},    {"nan", "nan", false}};
  for (const auto& c : channels) {
    SCOPED_TRACE(std::string("channels ") + c.name);
    auto config = from({{"ECHOTAP_SIM_INPUT_CHANNELS", c.value}});
    // Has to stop the test on a mismatch, since the branches below read either the value or the
    // error, and just one of them exists.
    ASSERT_EQ(config.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(config->input_channels, static_cast<uint32_t>(std::stoul(c.value)));
    } else {
      // The message quotes the value exactly as given, including a leading space as in ' 2'.
      EXPECT_EQ(config.error(), std::string("invalid input channels '") + c.value +
                                    "': a whole number from 1 to 64 is needed");
    }
  }
  const std::vector<Case> rates = {{"8000", "8000", true},     {"384000", "384000", true}, {"7999", "7999", false},
                                   {"384001", "384001", false}, {"44100.5", "44100.5", false}, {"8e88", "8e88", false},
                                   {"4.41e4", "4.41e4", false}, {"0", "0", false}};
  for (const auto& c : rates) {
    SCOPED_TRACE(std::string("rate ") + c.name);
    auto config = from({{"ECHOTAP_SIM_INPUT_RATE", c.value}});
    ASSERT_EQ(config.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(config->input_rate, std::stod(c.value));
    } else {
      EXPECT_EQ(config.error(), std::string("invalid input rate '") + c.value +
                                    "': a whole number of hertz from 8000 to 384000 is needed");
    }
  }
}

// Each case sets a single variable, so a refusal can be traced to that value. The list has an
// unknown source, a tone without a frequency, a rate with a unit, an unknown action, a step
// without a time, and a time scale of zero.
TEST(SimConfig, RefusesWhatItCannotRead) {
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"ECHOTAP_SIM_INPUT", "noise"}},
      {{"ECHOTAP_SIM_INPUT", "tone:loud"}},
      {{"ECHOTAP_SIM_INPUT_RATE", "48k"}},
      {{"ECHOTAP_SIM_SCRIPT", "1:explode"}},
      {{"ECHOTAP_SIM_SCRIPT", "config-change"}},
      {{"ECHOTAP_SIM_TIME_SCALE", "0"}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.begin()->second);
    EXPECT_FALSE(from(env).has_value());
  }
}

// WAV numbers are stored low byte first, whatever the byte order of the machine: 0x1234 is written
// as 34 12. put32 builds on this by writing the low half first.
void put16(std::ofstream& out, uint16_t v) { out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

TEST(SimEngine, AWavFileSetsTheInputFormat) {
  testing::TempDir dir;
  const std::string path = (dir / "voice.wav").string();
  {
    // The inner block closes the stream, which flushes the file before the engine opens it.
    std::ofstream out(path, std::ios::binary);
    const uint32_t frames = 100, channels = 2, rate = 22050;
    out << "RIFF";
    // The size field counts what follows it: 4 bytes for "WAVE", 24 for the format chunk, 8 for
    // the data chunk's header and the samples. 100 frames of 2 channels at 2 bytes are 400, so the
    // field holds 436.
    put32(out, 36 + frames * channels * 2);
    out << "WAVEfmt ";
    put32(out, 16);
    // Format 1 is plain PCM. The fields after it must agree with each other: 22050 frames of 4
    // bytes give 88,200 bytes per second, with a block size of 4 and 16 bits per sample.
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, channels * 2);
    put16(out, 16);
    out << "data";
    put32(out, frames * channels * 2);
    for (uint32_t i = 0; i < frames * channels; ++i) put16(out, static_cast<uint16_t>(i * 100));
  }
  SimConfig config;
  // Filled in directly, without from_env, so the source has to be chosen along with the path.
  config.source = SimConfig::Source::wav;
  config.wav_path = path;
  SystemClock clock;
  auto engine = SimEngine::create(config, clock);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto format = (*engine)->input_format();
  ASSERT_TRUE(format.has_value());
  // Both values come from the file's header, which was given an uncommon rate to make that
  // visible.
  EXPECT_EQ(format->sample_rate, 22050);
  EXPECT_EQ(format->channels, 2u);

  // A missing file and a folder (which opens, then fails to read) are both
  // refused with a message rather than ending the program.
  for (const std::string& unreadable : {(dir / "missing.wav").string(), dir.path().string()}) {
    SCOPED_TRACE(unreadable);
    config.wav_path = unreadable;
    auto refused = SimEngine::create(config, clock);
    ASSERT_FALSE(refused.has_value());
    // Looks for the shared wording alone, so the rest of the message may differ between the two
    // causes.
    EXPECT_NE(refused.error().find("cannot read WAV file"), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace echotap
