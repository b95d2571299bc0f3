// The simulated audio engine's settings, as its environment gives them, and
// the WAV file it may play as the microphone. The input is "NAME=VALUE"
// lines up to the first empty line; the bytes after it are the WAV file that
// "wav:@" names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "echotap/clock.h"
#include "echotap/sim_engine.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> environment;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) break;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // A NUL ends an environment value, as it would in the real environment.
    std::string value(line.substr(equals + 1));
    value.resize(std::strlen(value.c_str()));
    environment[std::string(line.substr(0, equals))] = value;
  }
  const std::string wav_path = (fuzz::run_folder() / "input.wav").string();
  if (auto input = environment.find("ECHOTAP_SIM_INPUT"); input != environment.end() && input->second == "wav:@") {
    std::ofstream(wav_path, std::ios::binary | std::ios::trunc).write(rest.data(), static_cast<std::streamsize>(rest.size()));
    input->second = "wav:" + wav_path;
  }
  // Files the engine might create stay in the run's folder.
  if (environment.contains("ECHOTAP_SIM_PLAYBACK_FILE")) {
    environment["ECHOTAP_SIM_PLAYBACK_FILE"] = (fuzz::run_folder() / "playback.raw").string();
  }

  auto config = echotap::SimConfig::from_env([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    return 0;
  }
  FUZZ_CHECK(std::isfinite(config->time_scale) && config->time_scale > 0);
  echotap::SystemClock clock(config->time_scale);
  auto engine = echotap::SimEngine::create(*config, clock);
  if (!engine) return 0;
  // The microphone the engine offers is one a converter can be built for.
  auto format = (*engine)->input_format();
  FUZZ_CHECK(format.has_value());
  if (config->failure != "format") {
    FUZZ_CHECK(std::isfinite(format->sample_rate) && format->sample_rate > 0);
    FUZZ_CHECK(format->channels >= 1);
  }
  (void)(*engine)->devices();
  return 0;
}
