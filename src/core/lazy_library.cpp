#include "core/lazy_library.h"

#include <dlfcn.h>

namespace core {

void* LazyLibrary::address(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::lock_guard lock(error_mutex_);
      error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
    }
  });
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    std::lock_guard lock(error_mutex_);
    error_ = std::string(soname_) + " has no " + name;
  }
  return found;
}

std::optional<std::string> LazyLibrary::error() {
  std::lock_guard lock(error_mutex_);
  return error_;
}

}  // namespace core
