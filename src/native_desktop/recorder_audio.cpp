#include "native_desktop/recorder_audio.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/runner.h"
#include "core/text.h"
#include "native_desktop/voice_data_dir.h"
#include "native_desktop/voice_watched_child.h"

namespace wendle::native_desktop {

namespace fs = std::filesystem;

std::vector<RecorderDevice> parse_avfoundation_audio_devices(std::string_view text) {
  std::vector<RecorderDevice> devices;
  bool in_audio = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("AVFoundation audio devices:") != std::string_view::npos) {
      in_audio = true;
      continue;
    }
    if (!in_audio) continue;
    const auto open = line.find('[');
    if (open == std::string_view::npos) continue;
    const auto close = line.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    const auto index = core::parse_decimal_u32(line.substr(open + 1, close - open - 1));
    if (!index) continue;
    devices.push_back({*index, std::string(core::trim_unicode_whitespace(line.substr(close + 1)))});
  }
  return devices;
}

std::string choose_avfoundation_device(const std::vector<RecorderDevice>& devices) {
  auto pick = [&]() -> std::uint32_t {
    for (const auto& d : devices) {
      if (d.name.find("MacBook") != std::string::npos && d.name.find("Microphone") != std::string::npos) return d.index;
    }
    for (const auto& d : devices) {
      bool loopback = false;
      for (const char* word : {"BlackHole", "LarkAudioDevice", "Microsoft Teams Audio", "Soundflower"}) {
        if (d.name.find(word) != std::string::npos) loopback = true;
      }
      if (!loopback) return d.index;
    }
    return devices.empty() ? 0 : devices.front().index;
  };
  return ":" + std::to_string(pick());
}

std::vector<std::string> recorder_ffmpeg_args(RecorderInputForm form, const std::string& device,
                                              const std::string& fifo_path) {
  const char* input_format = form == RecorderInputForm::macos_avfoundation ? "avfoundation" : "pulse";
  return {"-f", input_format, "-i", device, "-ar", "16000", "-ac", "1", "-f", "s16le", "-y", fifo_path};
}

struct AudioRecorder::Slot {
  // Two locks, taken pid first when both are needed.
  std::mutex pid_mutex;
  std::shared_ptr<WatchedChild> child;
  std::mutex path_mutex;
  std::optional<std::string> fifo_path;
};

namespace {

void watch_ffmpeg_exit(std::shared_ptr<WatchedChild> child, std::weak_ptr<AudioRecorder::Slot> weak_slot,
                       VoiceLogSink log) {
  const auto outcome = child->wait();
  log("[AudioRec] ffmpeg process exited: " + describe_wait_outcome(outcome));
  if (auto slot = weak_slot.lock()) {
    std::lock_guard lock(slot->pid_mutex);
    if (slot->child == child) slot->child.reset();
  }
}

core::JsonValue start_answer(const std::string& fifo, pid_t pid) {
  core::JsonValue out = core::JsonValue::object();
  out["fifoPath"] = fifo;
  out["pid"] = static_cast<std::uint32_t>(pid);
  return out;
}

}  // namespace

AudioRecorder::AudioRecorder(AudioRecorderOptions options)
    : options_(std::move(options)), slot_(std::make_shared<Slot>()) {}

std::optional<pid_t> AudioRecorder::running_pid() {
  std::lock_guard lock(slot_->pid_mutex);
  if (!slot_->child) return std::nullopt;
  return slot_->child->pid();
}

std::optional<std::string> AudioRecorder::fifo_path() {
  std::lock_guard lock(slot_->path_mutex);
  return slot_->fifo_path;
}

core::Result<core::JsonValue> AudioRecorder::start() {
  {
    std::lock_guard pid_lock(slot_->pid_mutex);
    if (slot_->child) {
      std::lock_guard path_lock(slot_->path_mutex);
      return start_answer(slot_->fifo_path.value_or(""), slot_->child->pid());
    }
  }
  std::optional<fs::path> ffmpeg;
  for (const auto& candidate : options_.ffmpeg_candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      ffmpeg = candidate;
      break;
    }
  }
  if (!ffmpeg) return core::fail("recorder_missing");

  // The recorder never creates the data folder; a missing one fails below.
  const KeelworkDataDir dir = keelwork_data_dir();
  const std::string fifo = (dir.path / "audio-capture.fifo").string();
  if (dir.temporary_fallback && fs::exists(fs::symlink_status(dir.path))) {
    if (auto private_dir = check_private_folder(dir.path); !private_dir) {
      return core::fail("mkfifo failed: {}", private_dir.error());
    }
  }
  if (auto made = make_private_fifo(fifo); !made) return core::fail("mkfifo failed: {}", made.error());

  std::string device = "default";
  if (options_.form == RecorderInputForm::macos_avfoundation) {
    device = ":0";
    auto probe = core::run_to_completion(ffmpeg->string(), {"-f", "avfoundation", "-list_devices", "true", "-i", ""});
    if (probe) device = choose_avfoundation_device(parse_avfoundation_audio_devices(probe->stderr_text));
  }
  options_.log("[AudioRec] Using audio device: " + device);

  core::SpawnOptions spawn_options;
  spawn_options.program = ffmpeg->string();
  spawn_options.args = recorder_ffmpeg_args(options_.form, device, fifo);
  spawn_options.stdin_mode = core::StdinMode::Null;
  spawn_options.stdout_mode = core::OutputMode::Null;
  // Its diagnostics are not used; discarded from the start, they can never
  // fill a pipe and stall the recording.
  spawn_options.stderr_mode = core::OutputMode::Null;
  auto spawned = core::spawn(spawn_options);
  if (!spawned) return core::fail("Failed to spawn ffmpeg: {}", spawned.error());
  auto child = std::make_shared<WatchedChild>(std::move(*spawned));
  {
    std::lock_guard lock(slot_->pid_mutex);
    slot_->child = child;
  }
  {
    std::lock_guard lock(slot_->path_mutex);
    slot_->fifo_path = fifo;
  }
  try {
    std::thread(watch_ffmpeg_exit, child, std::weak_ptr<Slot>(slot_), options_.log).detach();
  } catch (const std::system_error&) {
    // Nobody would reap it: end it now and report the start as failed.
    {
      std::lock_guard lock(slot_->pid_mutex);
      slot_->child.reset();
    }
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return core::fail("Failed to spawn ffmpeg: exit watcher could not start");
  }
  return start_answer(fifo, child->pid());
}

core::Result<core::JsonValue> AudioRecorder::stop() {
  std::shared_ptr<WatchedChild> child;
  {
    std::lock_guard lock(slot_->pid_mutex);
    child = std::exchange(slot_->child, nullptr);
  }
  // Through the handle the exit watcher owns: refused once it has reaped.
  if (child) (void)child->signal(SIGTERM);
  std::optional<std::string> path;
  {
    std::lock_guard lock(slot_->path_mutex);
    path = std::exchange(slot_->fifo_path, std::nullopt);
  }
  if (path) ::unlink(path->c_str());
  return core::JsonValue(true);
}

}  // namespace wendle::native_desktop
