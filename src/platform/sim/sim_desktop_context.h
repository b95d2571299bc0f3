#pragma once
// A scriptable desktop context: the test sets each probe's answer; captures
// write a small stand-in file (or fail with a set text) and are recorded.
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_context.h"

namespace platform::sim {

class SimDesktopContext final : public DesktopContext {
 public:
  struct Capture {
    std::string path;
    ImageFormat format;
    bool silent;
  };

  std::string platform_name() const override { return "sim"; }
  core::Result<FrontWindow> front_window() override;
  BrowserTab browser_tab(const FrontWindow& front) override;
  std::optional<std::string> document_path() override;
  SessionInfo session(const FrontWindow& front) override;
  PowerInfo power() override;
  core::Status capture_screen(const std::string& path, ImageFormat format, bool silent) override;

  // Scripting.
  void set_front(core::Result<FrontWindow> front);
  void set_document_path(std::optional<std::string> path);
  void set_session(SessionInfo session);
  // Empty: captures succeed and write `capture_bytes`.
  void set_capture_error(std::string error);
  std::vector<Capture> captures() const;

 private:
  mutable std::mutex mutex_;
  core::Result<FrontWindow> front_ = core::fail("no frontmost application");
  BrowserTab tab_;
  std::optional<std::string> document_;
  SessionInfo session_;
  PowerInfo power_;
  std::string capture_error_;
  std::string capture_bytes_ = "stand-in screenshot";
  std::vector<Capture> captures_;
};

}  // namespace platform::sim
