#pragma once
// A shared library opened the first time one of its functions is wanted,
// so that what only part of a run needs is not loaded (and its start-up code
// not run) before the first window at every start. Never closed.
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The function `name`, or nullptr when the library cannot be opened or
  // lacks it; error() then says why. Safe from any thread.
  template <class F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(address(name));
  }
  void* address(const char* name);
  // Opens the library and looks these functions up now: a lookup waits for
  // the dynamic loader, which another thread may hold for a long load, and
  // one made here is not made again.
  void resolve(std::initializer_list<const char*> names);

  // Why the library or a function could not be had, once that happened.
  std::optional<std::string> error();

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::mutex error_mutex_;
  std::optional<std::string> error_;
  std::mutex found_mutex_;
  std::vector<std::pair<std::string, void*>> found_;
};

}  // namespace core
