/*
 * Answers questions about the desktop from values a test has set, and turns a screen capture into
 * a small file write. Setters replace a stored value and probes return a copy of it, all under one
 * mutex, so test and program may use different threads.
 */
#include "platform/sim/sim_desktop_context.h"

#include "core/file_replace.h"

namespace platform::sim {

core::Result<FrontWindow> SimDesktopContext::front_window() {
  std::lock_guard lock(mutex_);
  return front_;
}
// The window passed in is ignored: the stored tab is the answer for whichever one is asked about.
BrowserTab SimDesktopContext::browser_tab(const FrontWindow&) {
  std::lock_guard lock(mutex_);
  return tab_;
}
std::optional<std::string> SimDesktopContext::document_path() {
  std::lock_guard lock(mutex_);
  return document_;
}
SessionInfo SimDesktopContext::session(const FrontWindow&) {
  std::lock_guard lock(mutex_);
  return session_;
}
PowerInfo SimDesktopContext::power() {
  std::lock_guard lock(mutex_);
  return power_;
}

core::Status SimDesktopContext::capture_screen(const std::string& path, ImageFormat format, bool silent) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of both failure paths, so captures() also lists attempts that wrote nothing.
  captures_.push_back({path, format, silent});
  // A scripted error returns before the write, so no file appears at the path.
  if (!capture_error_.empty()) return core::fail(capture_error_);
  // As the real capture: a new file, never one that is there.
  if (auto written = core::write_new_file(path, capture_bytes_); !written) return core::fail("cannot write {}", path);
  return core::ok();
}

void SimDesktopContext::set_front(core::Result<FrontWindow> front) {
  std::lock_guard lock(mutex_);
  front_ = std::move(front);
}
void SimDesktopContext::set_document_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  document_ = std::move(path);
}
void SimDesktopContext::set_session(SessionInfo session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}
void SimDesktopContext::set_capture_error(std::string error) {
  std::lock_guard lock(mutex_);
  capture_error_ = std::move(error);
}
std::vector<SimDesktopContext::Capture> SimDesktopContext::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

}  // namespace platform::sim
