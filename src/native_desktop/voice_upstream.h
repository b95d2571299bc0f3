#pragma once
// The upstream reader: a thin thread around VoiceUpstreamDecoder that reads
// echotap's upstream pipe, answers the starter once through the start
// signal and sends every other frame to the pages.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/fd.h"
#include "native_desktop/voice_frames.h"
#include "platform/application.h"

namespace wendle::native_desktop {

// Where the reader's page events go.
using VoiceOutputSink = std::function<void(const VoiceAecOutputPayload&)>;

// Sends "voice-aec:output" to every page; a failure is printed, never raised.
// Off the main thread the event is queued, never waited for.
void emit_voice_aec_output(platform::Application& app, const VoiceAecOutputPayload& payload);

// ---------------------------------------------------------------- start signal

struct VoiceStartChannel;

// The reader's side of the one-shot channel. Sending never blocks; a value
// the starter no longer waits for is dropped. Dropping the sender closes the
// channel.
class VoiceStartSender {
 public:
  explicit VoiceStartSender(std::shared_ptr<VoiceStartChannel> channel) : channel_(std::move(channel)) {}
  VoiceStartSender(VoiceStartSender&&) noexcept = default;
  VoiceStartSender& operator=(VoiceStartSender&&) noexcept = default;
  ~VoiceStartSender();
  void send(VoiceStartValue value);

 private:
  std::shared_ptr<VoiceStartChannel> channel_;
};

// What the starter got.
struct VoiceStartTimedOut {};
struct VoiceStartClosed {};
using VoiceStartOutcome = std::variant<VoiceReady, std::string, VoiceStartTimedOut, VoiceStartClosed>;

class VoiceStartReceiver {
 public:
  explicit VoiceStartReceiver(std::shared_ptr<VoiceStartChannel> channel) : channel_(std::move(channel)) {}
  ~VoiceStartReceiver();
  VoiceStartReceiver(VoiceStartReceiver&&) noexcept = default;
  // Waits until a value comes, the sender is dropped, or the limit passes.
  VoiceStartOutcome wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<VoiceStartChannel> channel_;
};

std::pair<VoiceStartSender, VoiceStartReceiver> make_voice_start_signal();

// ---------------------------------------------------------------- reader

// Releases a reader whose writer will never come (echotap ended or was
// stopped before it opened its end): the reader reads what is left and ends
// without answering the starter.
class VoiceReaderRelease {
 public:
  static core::Result<std::shared_ptr<VoiceReaderRelease>> create();
  void release();
  int fd() const { return event_.get(); }

 private:
  explicit VoiceReaderRelease(core::UniqueFd fd) : event_(std::move(fd)) {}
  core::UniqueFd event_;
};

// Thread body. Opens the upstream pipe without blocking (the release or the
// writer ends every wait), then reads up to 8,192 bytes at a time.
void read_voice_aec_upstream(VoiceOutputSink sink, std::string upstream_path, VoiceStartSender sender,
                             std::shared_ptr<VoiceReaderRelease> release);

// Starts the reader as a worker of the shell.
core::Status spawn_voice_aec_upstream_reader(VoiceOutputSink sink, std::string upstream_path,
                                             VoiceStartSender sender, std::shared_ptr<VoiceReaderRelease> release);

}  // namespace wendle::native_desktop
