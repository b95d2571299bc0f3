/*
 * Opens a shared library on the first lookup and keeps the address of each function it finds, so a
 * repeated name is answered without the dynamic loader; a failed open is not tried again.
 */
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
  {
    std::lock_guard lock(found_mutex_);
    for (const auto& [known, at] : found_) {
      if (known == name) return at;
    }
  }
  // No lock is held here, so two threads may look up one name and both store the same address.
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    std::lock_guard lock(error_mutex_);
    error_ = std::string(soname_) + " has no " + name;
    return nullptr;
  }
  std::lock_guard lock(found_mutex_);
  found_.emplace_back(name, found);
  return found;
}

void LazyLibrary::resolve(std::initializer_list<const char*> names) {
  for (const char* name : names) (void)address(name);
}

std::optional<std::string> LazyLibrary::error() {
  std::lock_guard lock(error_mutex_);
  return error_;
}

}  // namespace core
