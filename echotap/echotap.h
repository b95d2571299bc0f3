#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "echotap/arguments.h"
#include "echotap/clock.h"
#include "echotap/converter.h"
#include "echotap/engine.h"
#include "echotap/frame.h"
#include "echotap/result.h"
#include "echotap/serial_queue.h"

namespace echotap {

inline constexpr const char* kAudioFormatUnavailable = "failed to create PCM audio format";
std::string fifo_open_failed(const std::string& path);

struct Hooks {
  // One standard-error line, without the "echotap: " prefix.
  std::function<void(const std::string&)> log;
  // Ends the process with the status; never returns in the program.
  std::function<void(int)> exit;
};

// The one controller of the program: pipes, capture graph, playback,
// watchdog, configuration recovery and the orderly stop.
class Echotap {
 public:
  // Opens the upstream pipe for writing, then the downstream pipe for reading.
  static Result<std::unique_ptr<Echotap>> init(const Arguments& arguments, AudioEngine& engine,
                                               Clock& clock, Hooks hooks);
  Echotap(const Arguments& arguments, AudioEngine& engine, Clock& clock, Hooks hooks,
          int upstream_fd, int downstream_fd);
  ~Echotap();
  Echotap(const Echotap&) = delete;
  Echotap& operator=(const Echotap&) = delete;

  // Builds the graph on the recovery queue and waits for it.
  Status start();
  void start_downstream_reader();
  // The downstream read loop; returns once it has asked the process to end.
  void run_downstream_loop();
  void handle(const std::string& line);
  void write_frame(OutputFrameKind kind, std::span<const uint8_t> payload);
  void write_text_frame(OutputFrameKind kind, std::string_view text) { write_frame(kind, text_bytes(text)); }
  void schedule_playback(std::span<const uint8_t> data);
  void schedule_configuration_recovery();
  // Idempotent; a caller that arrives while another thread stops waits for
  // that stop to finish. Returns the status the first stopper asked for.
  int stop(int status = 0);
  void stop_and_exit(int status);

  SerialQueue& recovery_queue() { return *recovery_queue_; }

 private:
  Status start_on_queue();
  Status rebuild_input_and_start_engine();
  void consume_input(const InputBuffer& buffer, const std::shared_ptr<Converter>& converter);
  void select_input_device(const std::string& name);
  void start_watchdog();
  void stop_watchdog();
  void watchdog_tick();
  void run_recovery();
  void fail_loud(const std::string& reason);
  void teardown();
  void write_frame(OutputFrameKind kind, std::span<const uint8_t> payload, bool last);
  enum class Written { whole, abandoned, broken, failed };
  // Writes one frame on the non-blocking upstream descriptor, waiting while
  // the pipe is full: for as long as it takes until a stop begins, then (and
  // for the stop's own frame) only until the stop's deadline.
  Written write_bounded(std::span<const uint8_t> bytes, bool stop_frame);
  void wake_for_stop();
  void on_write_failed();
  void log(const std::string& line) { if (hooks_.log) hooks_.log(line); }

  const Arguments arguments_;
  AudioEngine& engine_;
  Clock& clock_;
  Hooks hooks_;

  std::mutex write_lock_;
  int upstream_ = -1;      // under write_lock_
  bool sealed_ = false;    // under write_lock_: "stopped" has gone out
  std::atomic<int> downstream_;
  // Who closes the downstream descriptor: the controller until the read loop
  // takes it; the loop then closes it itself when it ends, so a stop never
  // closes a descriptor that a read is still waiting on.
  enum DownstreamOwner : int { kControllerOwns, kReaderOwns, kClosed };
  std::atomic<int> downstream_owner_{kControllerOwns};
  std::thread downstream_thread_;
  // Guards downstream_thread_ between the stops that join it; the reader
  // itself never takes it.
  std::mutex reader_mutex_;
  // Readable once a stop has begun: wakes writers waiting on a full upstream
  // pipe and the downstream read loop. Never drained.
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  // Writers now waiting for room in the upstream pipe: capture held up by
  // the reader is no capture stall.
  std::atomic<int> upstream_waiters_{0};

  // On the recovery queue.
  std::shared_ptr<Converter> converter_;
  bool tap_installed_ = false;
  std::unique_ptr<Ticker> watchdog_timer_;
  std::optional<ObserverToken> config_observer_;
  std::vector<double> recovery_timestamps_;

  std::mutex state_lock_;
  bool muted_ = false;
  float playback_level_ = 0;
  double playback_until_ = 0;
  double last_level_at_ = 0;
  bool stopped_ = false;
  double last_frame_at_ = 0;
  bool ready_sent_ = false;
  bool failed_ = false;
  bool recovery_pending_ = false;
  // The stop in progress: who runs it, the status it asked for, whether done.
  std::thread::id stopping_thread_;
  int stop_status_ = 0;
  bool stop_done_ = false;
  std::condition_variable stop_done_cv_;

  std::atomic<bool> exit_requested_from_capture_{false};
  std::unique_ptr<SerialQueue> recovery_queue_;
};

}  // namespace echotap
