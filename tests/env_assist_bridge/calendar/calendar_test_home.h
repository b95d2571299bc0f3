#pragma once
// A private folder for a calendar test; HOME, the data folder, the web port
// and the XDG folders point into it for the test's lifetime.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace calendar_test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempHome {
 public:
  explicit TempHome(const char* name = "calendar-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", (path_ / "home").c_str(), 1);
    ::setenv("KEELWORK_DATA_DIR", (path_ / "data").c_str(), 1);
    ::setenv("KEELWORK_WEB_PORT", "0", 1);
    ::setenv("XDG_DATA_HOME", (path_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "xdg-cache").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The local zone (TZ) set for a test, and put back after it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace calendar_test
