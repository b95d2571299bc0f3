#include "appshots/ocr_recogniser.h"

#include <csignal>

#include "core/runner.h"

namespace appshots {

std::optional<pid_t> OcrRecogniser::running() {
  std::lock_guard lock(mutex_);
  return alive_locked();
}

std::optional<pid_t> OcrRecogniser::alive_locked() {
  if (!child_) return std::nullopt;
  auto ended = child_->try_wait();
  if (!ended || *ended) {
    child_.reset();
    return std::nullopt;
  }
  return child_->pid();
}

core::Status OcrRecogniser::start(const std::filesystem::path& program) {
  std::lock_guard lock(mutex_);
  if (alive_locked()) return core::ok();
  core::SpawnOptions options;
  options.program = program.string();
  options.args = {"--serve"};
  options.stdout_mode = core::OutputMode::Null;
  options.die_with_shell = true;
  auto child = core::spawn(options);
  if (!child) return core::fail(child.error());
  child_ = std::move(*child);
  return core::ok();
}

void OcrRecogniser::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (!child_) return;
  (void)child_->send_signal(SIGTERM);
  (void)core::wait_or_kill(*child_, grace, core::real_clock(), std::chrono::milliseconds(10));
  child_.reset();
}

OcrRecogniser& shell_ocr_recogniser() {
  static OcrRecogniser recogniser;
  return recogniser;
}

}  // namespace appshots
