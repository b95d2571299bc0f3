/*
 * Gives a test files of its own on disk and takes them away again. TempDir owns one freshly made
 * folder and cannot be copied, so a single object deletes it. IsolatedHome joins such a folder to
 * a scoped environment whose variables point below it, and the free functions read, write and
 * locate files for the tests.
 */
#pragma once
// A private temporary folder per test, with HOME, the data folder, the web
// port and the XDG folders pointed into it for the test's lifetime.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/env.h"

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendle-test-XXXXXX").string();
    // mkdtemp writes the six final characters into the string itself, so it needs the mutable
    // buffer, and the finished name is read from tmpl afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a file system failure from being thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

class IsolatedHome {
 public:
  IsolatedHome() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("KEELWORK_DATA_DIR", (dir_ / "data").string());
    env_.set("KEELWORK_WEB_PORT", "0");
    env_.set("XDG_CONFIG_HOME", (dir_ / "xdg-config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "xdg-data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "xdg-cache").string());
    env_.set("XDG_RUNTIME_DIR", (dir_ / "xdg-runtime").string());
    std::filesystem::create_directories(dir_ / "home");
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  core::ScopedEnv& env() { return env_; }

 private:
  // Declared before env_ and so destroyed after it: the folder still exists while the scoped
  // environment is torn down.
  TempDir dir_;
  core::ScopedEnv env_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::filesystem::path fixture_bin(std::string_view name) {
  return std::filesystem::path(WENDLE_SOURCE_DIR) / "tests" / "fixtures" / "bin" / name;
}

}  // namespace testing_support
