// Echo reduction of the PulseAudio engine: plays a speech-like signal through
// the player into a sink whose monitor is the capture source, once with voice
// processing and once without, and compares the captured energy after the
// canceller has settled. Run it through bench/echotap_echo.sh.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "echotap/pulse_engine.h"

namespace {

constexpr double kPlayRate = 24000.0;
constexpr double kSeconds = 14.0;
constexpr double kMeasureFrom = 6.0;

// Low-passed noise with a syllable-rate envelope and pauses.
std::vector<int16_t> speech_like(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> out(samples);
  double a = 0, b = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kPlayRate;
    a = 0.75 * a + 0.25 * noise(rng);
    b = 0.6 * b + 0.4 * a;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.7 * t)) * (std::fmod(t, 2.3) < 1.9 ? 1.0 : 0.05);
    out[i] = static_cast<int16_t>(std::clamp(b * syllable * 0.5 * 32767.0, -32767.0, 32767.0));
  }
  return out;
}

struct Run {
  double energy = 0;
  size_t samples = 0;
  double first_second_energy = 0;  // before the canceller has converged
};

Run run(const std::string& server, bool voice_processing, bool reference = true) {
  echotap::PulseEngine::Options options;
  options.server = server;
  options.voice_processing = voice_processing;
  echotap::PulseEngine engine(options);
  engine.attach_player(kPlayRate);
  if (!engine.enable_input_voice_processing() || (reference && !engine.enable_output_voice_processing())) {
    std::fprintf(stderr, "voice processing could not be enabled\n");
    std::exit(1);
  }
  std::mutex mutex;
  Run result;
  size_t captured = 0;
  engine.install_tap(1024, {16000, 1}, [&](const echotap::InputBuffer& buffer) {
    std::lock_guard lock(mutex);
    for (uint32_t i = 0; i < buffer.frames; ++i, ++captured) {
      const double t = static_cast<double>(captured) / 16000.0;
      if (t >= 0.25 && t < 1.25) result.first_second_energy += static_cast<double>(buffer.samples[i]) * buffer.samples[i];
      if (t < kMeasureFrom) continue;
      result.energy += static_cast<double>(buffer.samples[i]) * buffer.samples[i];
      ++result.samples;
    }
  });
  if (auto started = engine.start(); !started) {
    std::fprintf(stderr, "engine start failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  engine.play();
  const auto signal = speech_like(static_cast<size_t>(kPlayRate * kSeconds), 7);
  const size_t chunk = static_cast<size_t>(kPlayRate * 0.02);
  const auto begin = std::chrono::steady_clock::now();
  for (size_t at = 0; at < signal.size(); at += chunk) {
    // Keep about 100 ms queued ahead of the player.
    std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(at) / kPlayRate - 0.1));
    const size_t end = std::min(signal.size(), at + chunk);
    engine.schedule_buffer({signal.begin() + static_cast<std::ptrdiff_t>(at), signal.begin() + static_cast<std::ptrdiff_t>(end)});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine.remove_tap();
  engine.stop();
  std::lock_guard lock(mutex);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : "";
  const Run raw = run(server, false);
  const Run processed = run(server, true);
  // Processing without the played reference must leave the echo in: a check
  // that the reduction comes from cancellation, not from a silent capture.
  const Run unreferenced = run(server, true, false);
  if (raw.samples == 0 || processed.samples == 0 || raw.energy <= 0) {
    std::fprintf(stderr, "no echo captured (raw %zu samples, processed %zu)\n", raw.samples, processed.samples);
    return 1;
  }
  const double raw_db = 10 * std::log10(raw.energy / static_cast<double>(raw.samples));
  const double processed_db = 10 * std::log10(std::max(processed.energy, 1e-20) / static_cast<double>(processed.samples));
  const double reduction = raw_db - processed_db;
  const double unreferenced_db = 10 * std::log10(std::max(unreferenced.energy, 1e-20) / static_cast<double>(unreferenced.samples));
  auto first_db = [](const Run& r) { return 10 * std::log10(std::max(r.first_second_energy, 1e-20) / 16000.0); };
  // Shows that the echo reaches the processed capture before the canceller settles.
  std::printf("first second, without / with processing: %.1f / %.1f dBFS\n", first_db(raw), first_db(processed));
  std::printf("echo level without processing: %.1f dBFS\n", raw_db);
  std::printf("echo level with processing:    %.1f dBFS\n", processed_db);
  std::printf("echo level processed without the reference: %.1f dBFS\n", unreferenced_db);
  std::printf("echo reduction at 16 kHz: %.1f dB (goal >= 20 dB): %s\n", reduction, reduction >= 20 ? "met" : "NOT met");
  return reduction >= 20 ? 0 : 2;
}
