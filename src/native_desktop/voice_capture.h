#pragma once
// Voice capture control: owns the echotap child, its two named pipes, its
// command pipe and its playback writer, and answers the four voice commands.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/voice_upstream.h"
#include "native_desktop/capture_child.h"
#include "platform/application.h"

namespace wendle::native_desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kEchotapMissingError = "echotap sidecar is missing; rebuild the macOS audio resources";
inline constexpr std::string_view kVoiceNotRunningError = "voice AEC sidecar is not running";
inline constexpr std::string_view kVoiceStartTimedOutText = "timed out waiting on channel";
inline constexpr std::string_view kVoiceStartClosedText = "channel is empty and sending half is closed";
// The limit the start's texts name, whatever limit a test injects.
inline constexpr int kVoiceStartLimitSecs = 30;

// A line for the shell's standard error, without its line feed.
using VoiceLogSink = std::function<void(const std::string&)>;
void print_to_stderr(const std::string& line);

// Where echotap is looked for: the resource folder's "scripts", its
// "_up_/scripts", the folder itself, "scripts" in each folder above the
// executable (nearest first), then "scripts" in the working folder.
std::vector<fs::path> echotap_candidates(const std::optional<fs::path>& resource_dir,
                                         const std::optional<fs::path>& executable,
                                         const std::optional<fs::path>& working_dir);
// The first candidate that is a regular file (links followed).
core::Result<fs::path> find_echotap_program(const std::vector<fs::path>& candidates);

core::Result<std::vector<std::string>> build_echotap_args(const fs::path& upstream, const fs::path& downstream,
                                                         const std::optional<std::string>& label);
void remove_voice_fifos(const fs::path& upstream, const fs::path& downstream);

// Thread body: relays echotap's standard error line by line behind
// "[VoiceAEC] ", until its end, a read error or a line that is not UTF-8.
void log_voice_aec_stderr(core::UniqueFd stderr_pipe, VoiceLogSink log);

// The running shell's own location, as the bundle-shaped tree places it.
std::optional<fs::path> shell_executable_path();
std::optional<fs::path> shell_resource_dir();

struct VoiceAecOptions {
  std::function<std::optional<fs::path>()> resource_dir = shell_resource_dir;
  std::function<std::optional<fs::path>()> executable = shell_executable_path;
  std::function<std::optional<fs::path>()> working_dir = [] {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::optional<fs::path>() : std::optional<fs::path>(cwd);
  };
  // How long the start waits for the ready frame once the pipes are open,
  // and for echotap to open its pipes at all. The texts always say 30 s.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(kVoiceStartLimitSecs)};
  std::chrono::milliseconds open_limit{std::chrono::seconds(kVoiceStartLimitSecs)};
  // A child that is stopped, or whose start failed, gets SIGTERM, then
  // SIGKILL after this.
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // How long a playback chunk or a command waits for room in a pipe that
  // echotap does not drain.
  std::chrono::milliseconds write_limit{std::chrono::seconds(2)};
  VoiceLogSink log = print_to_stderr;
};

// The process-wide `VoiceAecRuntime` slot and the four commands. Starts are
// meant to run one at a time (the shell runs them on one queue), so they
// never overlap; the reader, relay and exit watcher run as workers of
// their own. A playback write holds no lock that a stop or a command
// needs: it may wait for room in the pipe, and a stop ends that wait.
class VoiceAecController {
 public:
  explicit VoiceAecController(VoiceAecOptions options = {});
  ~VoiceAecController();
  VoiceAecController(const VoiceAecController&) = delete;
  VoiceAecController& operator=(const VoiceAecController&) = delete;

  // {pid, upstreamFifoPath, downstreamFifoPath, outputEvent}
  core::Result<core::JsonValue> start(std::shared_ptr<platform::Application> app,
                                      const std::optional<std::string>& input_device_label);
  core::Result<core::JsonValue> write_playback(std::string_view base64_data);
  core::Result<core::JsonValue> control(std::string_view command);
  core::Result<core::JsonValue> stop();

  // For the shell's exit: stops the capture and refuses later starts.
  void shut_down();
  // True once every stopped child has been reaped (within `limit`).
  bool await_stopped(std::chrono::milliseconds limit);

  // The running child's pid (tests).
  std::optional<pid_t> running_pid();

  struct Slot;

 private:
  VoiceAecOptions options_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace wendle::native_desktop
