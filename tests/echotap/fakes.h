/*
 * Replaces real time and real audio with objects that a test drives by hand. With the clock, time
 * stands still until advance() moves it and runs the due ticks on the calling thread. With the
 * engine, public fields set what its calls answer, other fields record what it was asked, and
 * capture() and change_configuration() play the hardware's part by calling the stored tap and
 * observers. Both keep a non-recursive mutex and release it before running a stored callback, so
 * that a callback may call back into the same object.
 */
#pragma once
// In-process stand-ins for the audio engine and the clock.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "echotap/clock.h"
#include "echotap/engine.h"

namespace echotap::testing {

class FakeClock final : public Clock {
 public:
  double now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The first tick is due `first` seconds from the current fake time, later ones `interval` apart.
  // The clock and the returned handle share the entry; destroying the handle marks it dead but
  // leaves it in the list.
  std::unique_ptr<Ticker> start_ticker(double first, double interval, std::function<void()> tick) override {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>(Entry{now_ + first, interval, std::move(tick), true});
    tickers_.push_back(entry);
    return std::make_unique<Handle>(this, entry);
  }

  // Moves time forward, firing every tick that falls due on the way, in order.
  void advance(double seconds) {
    double target;
    {
      std::lock_guard lock(mutex_);
      target = now_ + seconds;
    }
    for (;;) {
      std::shared_ptr<Entry> due;
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : tickers_) {
          // The strict comparison lets the ticker registered first win a tie. The 1e-9 absorbs
          // rounding: steps of 0.1 add up to 0.30000000000000004, which must still fall due on
          // advance(0.3).
          if (entry->alive && entry->next <= target + 1e-9 && (!due || entry->next < due->next)) due = entry;
        }
        if (!due) {
          now_ = target;
          return;
        }
        now_ = std::max(now_, due->next);
        // Rescheduled before the tick runs, so one long advance can fire the same ticker again.
        // The interval must be above 0, or the entry would stay due and the loop would not end.
        due->next += due->interval;
      }
      // Runs unlocked, so a tick may read now(), start a ticker or destroy its own handle; `due`
      // keeps the entry alive meanwhile.
      due->tick();
    }
  }

  size_t live_tickers() {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(tickers_.begin(), tickers_.end(), [](auto& e) { return e->alive; }));
  }

 private:
  struct Entry {
    double next;
    double interval;
    std::function<void()> tick;
    bool alive;
  };
  struct Handle final : Ticker {
    Handle(FakeClock* clock, std::shared_ptr<Entry> entry) : clock(clock), entry(std::move(entry)) {}
    ~Handle() override {
      std::lock_guard lock(clock->mutex_);
      entry->alive = false;
    }
    // Not owned: the clock must outlive its handles, because their destructor locks its mutex.
    FakeClock* clock;
    std::shared_ptr<Entry> entry;
  };

  std::mutex mutex_;
  double now_ = 0;
  std::vector<std::shared_ptr<Entry>> tickers_;
};

class FakeEngine final : public AudioEngine {
  std::mutex mutex_;
  // Runs f under the lock and returns by value, so containers leave as copies. f must not call
  // another locking method, as the mutex is not recursive.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 public:
  // Behaviour the test sets up.
  AudioFormat format{48000, 1};
  // An empty error string means success; other text becomes the failure of the matching call.
  std::string input_voice_processing_error;
  std::string output_voice_processing_error;
  std::string start_error;
  std::vector<AudioDevice> device_list;
  bool input_unit = true;
  int32_t select_status = 0;

  // What the engine was asked to do. Read `scheduled` through
  // scheduled_buffers() while another thread may still be playing.
  std::vector<std::vector<int16_t>> scheduled;
  std::vector<uint32_t> selected;
  int starts = 0;
  int player_stops = 0;
  double attached_rate = 0;
  uint32_t tap_frames = 0;

  void attach_player(double rate) override { locked([&] { attached_rate = rate; }); }
  void schedule_buffer(std::vector<int16_t> samples) override {
    locked([&] { scheduled.push_back(std::move(samples)); });
  }
  void play() override { locked([&] { playing_ = true; }); }
  void stop_player() override {
    locked([&] {
      playing_ = false;
      ++player_stops;
    });
  }
  bool player_playing() override { return locked([&] { return playing_; }); }
  std::vector<std::vector<int16_t>> scheduled_buffers() { return locked([&] { return scheduled; }); }
  ObserverToken add_configuration_observer(std::function<void()> callback) override {
    return locked([&] {
      observers_[next_token_] = std::move(callback);
      // Tokens count up from 1 and are not reused after a removal.
      return next_token_++;
    });
  }
  void remove_configuration_observer(ObserverToken token) override { locked([&] { observers_.erase(token); }); }
  Status enable_input_voice_processing() override {
    if (!input_voice_processing_error.empty()) return fail(input_voice_processing_error);
    return {};
  }
  Status enable_output_voice_processing() override {
    if (!output_voice_processing_error.empty()) return fail(output_voice_processing_error);
    return {};
  }
  std::vector<AudioDevice> devices() override { return device_list; }
  bool has_input_unit() override { return input_unit; }
  int32_t select_input_device(uint32_t id) override {
    selected.push_back(id);
    return select_status;
  }
  Result<AudioFormat> input_format() override { return format; }
  void install_tap(uint32_t frames, AudioFormat, TapBlock block) override {
    locked([&] {
      tap_frames = frames;
      tap_ = std::make_shared<TapBlock>(std::move(block));
    });
  }
  void remove_tap() override { locked([&] { tap_.reset(); }); }
  Status start() override {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed attempts show up in `starts` too.
    ++starts;
    if (!start_error.empty()) return fail(start_error);
    running_ = true;
    return {};
  }
  void stop() override { locked([&] { running_ = false; }); }
  bool running() override { return locked([&] { return running_; }); }

  bool has_tap() { return locked([&] { return tap_ != nullptr; }); }
  size_t observer_count() { return locked([&] { return observers_.size(); }); }

  // Hands one captured buffer to the tap, on the calling thread.
  void capture(const std::vector<float>& samples, uint32_t channels = 1) {
    // The shared pointer keeps the tap alive if remove_tap() runs during the call. Samples offered
    // while the engine is stopped are dropped.
    auto tap = locked([&] { return running_ ? tap_ : nullptr; });
    if (!tap) return;
    // The size counts interleaved samples: 6 samples in 2 channels make 3 frames. The channel
    // count comes from the caller and may differ from `format`.
    InputBuffer buffer{samples.data(), static_cast<uint32_t>(samples.size() / channels), {format.sample_rate, channels}};
    (*tap)(buffer);
  }

  void change_configuration() {
    // Works on a copy in token order, so callbacks can add or remove observers without disturbing
    // the loop.
    auto observers = locked([&] {
      std::vector<std::function<void()>> copy;
      for (auto& [token, callback] : observers_) copy.push_back(callback);
      return copy;
    });
    for (auto& callback : observers) callback();
  }

 private:
  bool playing_ = false;
  bool running_ = false;
  std::shared_ptr<TapBlock> tap_;
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken next_token_ = 1;
};

// Fills one channel of an interleaved buffer and leaves the others at 0. Passing the frames
// already produced as `start` continues the phase: after a buffer of 1024 frames, start = 1024
// joins without a jump.
inline std::vector<float> tone(double hz, double amplitude, double rate, uint32_t frames, uint64_t start = 0,
                               uint32_t channels = 1, uint32_t tone_channel = 0) {
  std::vector<float> out(static_cast<size_t>(frames) * channels, 0.0f);
  for (uint32_t i = 0; i < frames; ++i) {
    out[static_cast<size_t>(i) * channels + tone_channel] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(start + i) / rate));
  }
  return out;
}

}  // namespace echotap::testing
