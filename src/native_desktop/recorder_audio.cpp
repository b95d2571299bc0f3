#include "native_desktop/recorder_audio.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/process.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"
#include "native_desktop/capture_child.h"
#include "native_desktop/voice_data_dir.h"
#include "native_desktop/sound_server_text.h"
#include "shell_records/shell_language_file.h"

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

std::vector<fs::path> default_ffmpeg_candidates() {
  std::vector<fs::path> out;
  if (const std::string table = core::program_path("ffmpeg"); table.find('/') != std::string::npos) {
    out.emplace_back(table);
  }
  for (const char* usual : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    out.emplace_back(usual);
  }
  return out;
}

std::vector<std::string> recorder_ffmpeg_args(RecorderInputForm form, const std::string& device,
                                              const std::string& fifo_path) {
  const char* input_format = form == RecorderInputForm::macos_avfoundation ? "avfoundation" : "pulse";
  return {"-f", input_format, "-i", device, "-ar", "16000", "-ac", "1", "-f", "s16le", "-y", fifo_path};
}

namespace {

// The named pipe one start made: a path that holds another file by now
// (a newer start's pipe, or anything else) is not this pipe.
struct RecorderFifo {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  bool still_there() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == device && st.st_ino == inode;
  }
  void remove_if_still_there() const {
    if (still_there()) ::unlink(path.c_str());
  }
  // The read end, opened without waiting, so that a writer blocked in its
  // open() gets on (and then meets the signal it has been sent).
  core::UniqueFd open_read_end() const {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode)) fd.reset();
    return fd;
  }
};

// A failed start leaves no pipe behind. It goes only where no child can
// still open the path (none started, or it has been reaped), since a write
// open of a missing path makes a regular file there.
class PipeOfAStart {
 public:
  explicit PipeOfAStart(const RecorderFifo& fifo) : fifo_(&fifo) {}
  ~PipeOfAStart() {
    if (fifo_ != nullptr) fifo_->remove_if_still_there();
  }
  PipeOfAStart(const PipeOfAStart&) = delete;
  PipeOfAStart& operator=(const PipeOfAStart&) = delete;
  // A child's owner (or the slot) answers for it from here on.
  void hand_over() { fifo_ = nullptr; }

 private:
  const RecorderFifo* fifo_;
};

}  // namespace

struct AudioRecorder::Slot {
  // Two locks, taken pid first when both are needed.
  std::mutex pid_mutex;
  std::shared_ptr<CaptureChild> child;
  std::mutex path_mutex;
  std::optional<RecorderFifo> fifo;
  StoppedChildren stopping;
  std::atomic<bool> shut_down{false};
};

namespace {

core::JsonValue start_answer(const std::string& fifo, pid_t pid) {
  core::JsonValue out = core::JsonValue::object();
  out["fifoPath"] = fifo;
  out["pid"] = static_cast<std::uint32_t>(pid);
  return out;
}

// On Linux ffmpeg did start: what ended it is its status and the last line
// it wrote, not a spawn that failed. Its words for a sound server that is
// not running ("No such process", "Connection refused") do not say so:
// when nothing listens on the server's socket, that is said first. These
// texts are the Linux form's own, in the shell's language.
std::string ended_at_once_text(const WaitOutcome& outcome, CaptureChild& child) {
  const bool english = wendle::shell_language_file_says_english();
  const std::string status = outcome ? outcome->describe() : fmt::format("wait failed: {}", outcome.error());
  const std::string line = child.last_stderr_line();
  std::string ended;
  if (english) {
    ended = line.empty() ? fmt::format("ffmpeg started and ended at once ({}), writing no error", status)
                         : fmt::format("ffmpeg started and ended at once ({}): {}", status, line);
  } else {
    ended = line.empty() ? fmt::format("ffmpeg 启动后立即退出（{}），没有输出错误", status)
                         : fmt::format("ffmpeg 启动后立即退出（{}）：{}", status, line);
  }
  return sound_server_not_running(ended, "record again", "再录音").value_or(ended);
}

// Room for the stopped child's SIGKILL and its reaping.
constexpr auto kReapMargin = std::chrono::seconds(2);

}  // namespace

AudioRecorder::AudioRecorder(AudioRecorderOptions options)
    : options_(std::move(options)), slot_(std::make_shared<Slot>()) {}

AudioRecorder::~AudioRecorder() { (void)stop(); }

std::optional<pid_t> AudioRecorder::running_pid() {
  std::lock_guard lock(slot_->pid_mutex);
  if (!slot_->child) return std::nullopt;
  return slot_->child->pid();
}

std::optional<std::string> AudioRecorder::fifo_path() {
  std::lock_guard lock(slot_->path_mutex);
  if (!slot_->fifo) return std::nullopt;
  return slot_->fifo->path;
}

core::Result<core::JsonValue> AudioRecorder::start() {
  {
    std::lock_guard pid_lock(slot_->pid_mutex);
    if (slot_->child) {
      std::lock_guard path_lock(slot_->path_mutex);
      return start_answer(slot_->fifo ? slot_->fifo->path : std::string(), slot_->child->pid());
    }
  }
  if (slot_->shut_down.load()) return core::fail("Failed to spawn ffmpeg: the shell is quitting");
  std::optional<fs::path> ffmpeg;
  for (const auto& candidate : options_.ffmpeg_candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      ffmpeg = candidate;
      break;
    }
  }
  if (!ffmpeg) return core::fail("recorder_missing");

  // A stopped child may still be opening the pipe's path: a new pipe there
  // would be opened by it, or, removed under it, leave a regular file. One
  // that holds its pipe open already is left to its owner to end and reap.
  if (!slot_->stopping.await_done_with_pipe_paths(options_.kill_grace + kReapMargin)) {
    return core::fail("Failed to spawn ffmpeg: the previous recording has not ended");
  }

  // The recorder never creates the data folder; a missing one fails below.
  const KeelworkDataDir dir = keelwork_data_dir();
  RecorderFifo fifo;
  fifo.path = (dir.path / "audio-capture.fifo").string();
  if (dir.temporary_fallback && fs::exists(fs::symlink_status(dir.path))) {
    if (auto private_dir = check_private_folder(dir.path); !private_dir) {
      return core::fail("mkfifo failed: {}", private_dir.error());
    }
  }
  if (auto made = make_private_fifo(fifo.path); !made) return core::fail("mkfifo failed: {}", made.error());
  {
    struct stat st {};
    if (::lstat(fifo.path.c_str(), &st) != 0) return core::fail("mkfifo failed: {}", ::strerror(errno));
    fifo.device = st.st_dev;
    fifo.inode = st.st_ino;
  }
  PipeOfAStart pipe_of_this_start(fifo);

  std::string device = "default";
  if (options_.form == RecorderInputForm::macos_avfoundation) {
    device = ":0";
    auto probe = core::run_to_completion(ffmpeg->string(), {"-f", "avfoundation", "-list_devices", "true", "-i", ""});
    if (probe) device = choose_avfoundation_device(parse_avfoundation_audio_devices(probe->stderr_text));
  }
  options_.log("[AudioRec] Using audio device: " + device);

  core::SpawnOptions spawn_options;
  spawn_options.program = ffmpeg->string();
  spawn_options.args = recorder_ffmpeg_args(options_.form, device, fifo.path);
  spawn_options.stdin_mode = core::StdinMode::Null;
  spawn_options.stdout_mode = core::OutputMode::Null;
  // Read all along by the owner thread, which keeps the last line for a
  // start that fails.
  spawn_options.stderr_mode = core::OutputMode::Capture;
  spawn_options.die_with_shell = true;
  auto spawned = core::spawn(spawn_options);
  if (!spawned) return core::fail("Failed to spawn ffmpeg: {}", spawned.error());

  CaptureChildOptions owner;
  owner.kill_grace = options_.kill_grace;
  owner.stderr_pipe = spawned->take_stderr();
  owner.release = [fifo] { return fifo.open_read_end(); };
  owner.on_reaped = [weak_slot = std::weak_ptr<Slot>(slot_), log = options_.log, fifo](
                        pid_t pid, const WaitOutcome& outcome, bool stopped) {
    log("[AudioRec] ffmpeg process exited: " + describe_wait_outcome(outcome));
    if (auto slot = weak_slot.lock()) {
      std::lock_guard lock(slot->pid_mutex);
      if (slot->child && slot->child->pid() == pid) slot->child.reset();
    }
    // Only now can no restarted open() of the path create a file there.
    if (stopped) fifo.remove_if_still_there();
  };
  auto owned = CaptureChild::own(std::move(*spawned), std::move(owner));
  if (!owned) return core::fail("Failed to spawn ffmpeg: exit watcher could not start: {}", owned.error());
  auto child = std::move(*owned);

  // An ffmpeg that cannot open its input ends at once (no sound server, no
  // such device): that is a failed start, in its own words.
  if (child->wait_reaped(options_.early_exit_window)) {
    const WaitOutcome outcome = child->outcome().value_or(WaitOutcome());
    if (options_.form == RecorderInputForm::linux_pulse) return core::fail(ended_at_once_text(outcome, *child));
    std::string why = child->last_stderr_line();
    if (why.empty()) why = describe_wait_outcome(outcome);
    return core::fail("Failed to spawn ffmpeg: {}", why);
  }

  bool stored = false;
  {
    std::lock_guard lock(slot_->pid_mutex);
    if (!slot_->shut_down.load()) {
      slot_->child = child;
      stored = true;
    }
  }
  pipe_of_this_start.hand_over();
  if (!stored) {
    slot_->stopping.hand_over(child);
    return core::fail("Failed to spawn ffmpeg: the shell is quitting");
  }
  {
    std::lock_guard lock(slot_->path_mutex);
    slot_->fifo = fifo;
  }
  return start_answer(fifo.path, child->pid());
}

core::Result<core::JsonValue> AudioRecorder::stop() {
  std::shared_ptr<CaptureChild> child;
  {
    std::lock_guard lock(slot_->pid_mutex);
    child = std::exchange(slot_->child, nullptr);
  }
  std::optional<RecorderFifo> fifo;
  {
    std::lock_guard lock(slot_->path_mutex);
    fifo = std::exchange(slot_->fifo, std::nullopt);
  }
  if (child) {
    // Its owner removes the pipe once it has reaped it.
    slot_->stopping.hand_over(std::move(child));
  } else if (fifo) {
    // The pipe of a recorder that ended on its own.
    fifo->remove_if_still_there();
  }
  return core::JsonValue(true);
}

void AudioRecorder::shut_down() {
  slot_->shut_down.store(true);
  (void)stop();
}

bool AudioRecorder::await_stopped(std::chrono::milliseconds limit) { return slot_->stopping.await(limit); }

}  // namespace wendle::native_desktop
