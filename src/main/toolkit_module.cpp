#include "main/toolkit_module.h"

#include <dlfcn.h>

#include <mutex>

#include "core/boot_trace.h"
#include "webserver_supervise/host.h"

namespace wendle {

core::Result<const ToolkitEntry*> toolkit_module() {
  static std::once_flag once;
  static core::Result<const ToolkitEntry*> loaded = core::fail("the toolkit module was not loaded");
  std::call_once(once, [] {
    const auto exe = current_executable_path();
    if (!exe) {
      loaded = core::fail("cannot find the toolkit module: the program's own path is unknown");
      return;
    }
    const auto path = exe->parent_path() / kToolkitModuleFile;
    // Opening anything else could wait for ever (a FIFO) or read a device.
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
      loaded = core::fail("cannot load the toolkit module {}: not a regular file", path.string());
      return;
    }
    // Functions bound at their first call, as the libraries a program links
    // are: binding all of GTK's and WebKit's now would add a good part of
    // their load. The tests load it with LD_BIND_NOW, where a symbol this
    // program does not export fails the load.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      loaded = core::fail("cannot load the toolkit module {}: {}", path.string(), why ? why : "unknown error");
      return;
    }
    using EntryFn = const ToolkitEntry* (*)();
    auto entry_fn = reinterpret_cast<EntryFn>(::dlsym(handle, "wendle_toolkit_entry"));
    const ToolkitEntry* entry = entry_fn ? entry_fn() : nullptr;
    if (!entry || entry->version != kToolkitEntryVersion) {
      loaded = core::fail("the toolkit module {} does not fit this program", path.string());
      return;
    }
    core::boot_trace("toolkit-loaded");
    loaded = entry;
  });
  return loaded;
}

}  // namespace wendle
