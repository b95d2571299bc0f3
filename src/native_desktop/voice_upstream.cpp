/*
 * Moves bytes from a FIFO through a decoder on a worker thread and hands each resulting action to
 * the start signal, the page sink or both. The start signal is a small channel shared by one
 * sender and one receiver: the first value wins, and dropping the sender closes it. An eventfd
 * lets another thread end the wait for a writer. The release handle must therefore exist before
 * the reader is spawned, and the same handle is also tied to the worker's stop.
 */
#include "native_desktop/voice_upstream.h"
#include "core/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

namespace wendle::native_desktop {

void emit_voice_aec_output(platform::Application& app, const VoiceAecOutputPayload& payload) {
  if (auto sent = app.emit(kVoiceAecOutputEvent, voice_output_json(payload)); !sent) {
    std::cerr << fmt::format("[VoiceAEC] failed to emit renderer event: {}\n", sent.error());
  }
}

// ---------------------------------------------------------------- start signal

struct VoiceStartChannel {
  // Guards the three fields below; both ends touch them only while holding it.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<VoiceStartValue> value;
  bool sender_closed = false;
  // Set by a finished wait as well as by the receiver's destructor, so a later send stores
  // nothing.
  bool receiver_gone = false;
};

std::pair<VoiceStartSender, VoiceStartReceiver> make_voice_start_signal() {
  // Both ends own the channel, so either may be destroyed first.
  auto channel = std::make_shared<VoiceStartChannel>();
  return {VoiceStartSender(channel), VoiceStartReceiver(channel)};
}

VoiceStartSender::~VoiceStartSender() {
  // A moved-from sender holds no channel, so moving it into the thread does not close the signal.
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_closed = true;
  }
  channel_->cv.notify_all();
}

void VoiceStartSender::send(VoiceStartValue value) {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // Only the first value is kept: a second send before the starter wakes leaves the first in
    // place.
    if (channel_->receiver_gone || channel_->value) return;
    channel_->value = std::move(value);
  }
  channel_->cv.notify_all();
}

VoiceStartReceiver::~VoiceStartReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->value.reset();
}

VoiceStartOutcome VoiceStartReceiver::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(channel_->mutex);
  // The condition is tested before sleeping, so a value sent before this call is returned at once.
  const bool done = channel_->cv.wait_for(lock, limit, [&] { return channel_->value || channel_->sender_closed; });
  // Looked at before the closed flag, so a value sent just before the sender was dropped still
  // arrives.
  if (channel_->value) {
    auto value = std::move(*channel_->value);
    channel_->value.reset();
    channel_->receiver_gone = true;
    if (std::holds_alternative<VoiceReady>(value)) return VoiceReady{};
    return std::get<std::string>(std::move(value));
  }
  channel_->receiver_gone = true;
  // The wait was satisfied but left no value, so the sender must have closed.
  if (done) return VoiceStartClosed{};
  return VoiceStartTimedOut{};
}

// ---------------------------------------------------------------- reader

core::Result<std::shared_ptr<VoiceReaderRelease>> VoiceReaderRelease::create() {
  // The counter starts at 0, which keeps the descriptor unreadable until release() adds to it.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::fail(std::string(::strerror(errno)));
  return std::shared_ptr<VoiceReaderRelease>(new VoiceReaderRelease(core::UniqueFd(fd)));
}

void VoiceReaderRelease::release() {
  // An eventfd takes writes of eight bytes. The reader never reads the counter back, so a release
  // made before it polls is still seen.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
}

namespace {

void dispatch(const VoiceOutputSink& sink, VoiceStartSender& sender, std::vector<VoiceReaderAction> actions,
              bool may_signal = true) {
  for (auto& action : actions) {
    if (action.signal && may_signal) sender.send(std::move(*action.signal));
    if (action.event && sink) sink(*action.event);
  }
}

}  // namespace

void read_voice_aec_upstream(VoiceOutputSink sink, std::string upstream_path, VoiceStartSender sender,
                             std::shared_ptr<VoiceReaderRelease> release) {
  VoiceUpstreamDecoder decoder;
  // A non-blocking open returns at once; the poll below waits for the writer
  // instead, so the starter's release can always end the wait.
  core::UniqueFd fifo(::open(upstream_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) {
    // Saved first, because building the message could change errno.
    const int err = errno;
    dispatch(sink, sender,
             decoder.fail(fmt::format("failed to open voice AEC upstream FIFO {}: {}", upstream_path, ::strerror(err))));
    return;
  }
  std::string buffer(8192, '\0');
  bool released = false;
  while (!decoder.ended()) {
    // poll ignores a negative descriptor, so without a release handle only the FIFO can end the
    // wait.
    pollfd fds[2] = {{fifo.get(), POLLIN, 0}, {release ? release->fd() : -1, POLLIN, 0}};
    // After a release the descriptor stays readable, so polling again would tell nothing; the loop
    // just reads until the pipe is empty or ended.
    if (!released) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        dispatch(sink, sender, decoder.fail(fmt::format("voice AEC upstream read failed: {}", ::strerror(errno))));
        break;
      }
      // On Linux a pipe that never had a writer reports nothing here; once a
      // writer came and went it reports POLLHUP.
      if (fds[0].revents == 0) {
        if (fds[1].revents != 0) released = true;
        continue;
      }
    }
    const ssize_t n = ::read(fifo.get(), buffer.data(), buffer.size());
    if (n > 0) {
      dispatch(sink, sender, decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
      continue;
    }
    if (n == 0) {
      // Released without a writer, the starter has given up: the pages still
      // learn that the pipe ended, the starter gets no value.
      dispatch(sink, sender, decoder.end_of_stream(), !released);
      break;
    }
    if (errno == EINTR) continue;
    // The pipe is empty while a writer still holds it open. After a release this means all that
    // was left has been read; otherwise the loop polls again.
    if (errno == EAGAIN) {
      if (released) {
        dispatch(sink, sender, decoder.end_of_stream(), false);
        break;
      }
      continue;
    }
    dispatch(sink, sender, decoder.fail(fmt::format("voice AEC upstream read failed: {}", ::strerror(errno))));
    break;
  }
}

core::Status spawn_voice_aec_upstream_reader(VoiceOutputSink sink, std::string upstream_path,
                                             VoiceStartSender sender, std::shared_ptr<VoiceReaderRelease> release) {
  // A shutdown releases the reader as the starter would.
  core::WorkerOptions options;
  // Copies the handle before the closure below moves it away.
  if (release) options.on_stop = [release] { release->release(); };
  auto started = core::workers().start(
      "voice-aec-upstream",
      [sink = std::move(sink), path = std::move(upstream_path), sender = std::move(sender),
       release = std::move(release)]() mutable {
        read_voice_aec_upstream(std::move(sink), std::move(path), std::move(sender), std::move(release));
      },
      std::move(options));
  if (!started) return core::fail(std::move(started.error()));
  return core::ok();
}

}  // namespace wendle::native_desktop
