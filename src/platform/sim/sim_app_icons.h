/*
 * Answers icon and application lookups from values a test sets beforehand, with one mutex over
 * both the script and the log, so setting and asking may happen on different threads.
 */
#pragma once
// Simulated application icons and settings panes: scripted answers, and a
// record of what was asked.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app_icons.h"

namespace platform::sim {

class SimAppIcons final : public AppIcons {
 public:
  std::optional<std::string> application_for_identifier(std::string_view identifier) override {
    std::lock_guard lock(mutex_);
    auto it = identifiers_.find(std::string(identifier));
    // An identifier nobody registered is an ordinary "not found", not an error.
    if (it == identifiers_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ApplicationFolders> application_folders() override {
    std::lock_guard lock(mutex_);
    return folders_;
  }
  core::Result<std::vector<std::uint8_t>> icon_png(const std::string& app_path, int pixels) override {
    std::lock_guard lock(mutex_);
    // Logged before the error check, so failed requests show up in `icon_requests` as well. The
    // same icon is returned whatever the path or size.
    icon_requests_.emplace_back(app_path, pixels);
    if (!icon_error_.empty()) return core::fail(icon_error_);
    return icon_;
  }

  // Scripting.
  void register_identifier(std::string identifier, std::string path) {
    std::lock_guard lock(mutex_);
    identifiers_[std::move(identifier)] = std::move(path);
  }
  void set_folders(std::optional<ApplicationFolders> folders) {
    std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
  }
  // Replaces picture and error together: leaving `error` out ends an earlier scripted failure.
  void set_icon(std::vector<std::uint8_t> png, std::string error = {}) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(png);
    icon_error_ = std::move(error);
  }
  std::vector<std::pair<std::string, int>> icon_requests() const {
    std::lock_guard lock(mutex_);
    return icon_requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> identifiers_;
  std::optional<ApplicationFolders> folders_;
  std::vector<std::uint8_t> icon_;
  std::string icon_error_;
  std::vector<std::pair<std::string, int>> icon_requests_;
};

}  // namespace platform::sim
