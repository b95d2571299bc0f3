#include "main/toolkit_module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/file_read.h"

#include "core/boot_trace.h"
#include "webserver_supervise/host.h"

namespace wendle {

namespace {

bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The loader maps each loadable segment from the file; a page past its end,
// once touched, ends the process with SIGBUS. A file cut short (a full disk,
// an interrupted install) is refused here instead. What is no ELF file of
// this machine's kind is left to the loader, which says so.
core::Status check_module_whole(const std::filesystem::path& path) {
  auto file = core::open_regular_file(path);
  if (!file && file.error().fault == core::ReadFault::not_a_file) return core::fail("not a regular file");
  if (!file) return core::ok();  // the loader names the cause
  const int fd = file->fd.get();
  const auto size = file->size;
  const auto too_short = [&] { return core::fail("the file is cut short ({} bytes, shorter than its headers)", size); };
  Elf64_Ehdr header{};
  if (size < sizeof header) return too_short();
  if (!read_at(fd, &header, sizeof header, 0)) return core::fail("cannot read it: {}", std::strerror(errno));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return core::ok();
  }
  if (header.e_phoff > size || std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size - header.e_phoff) {
    return too_short();
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!segments.empty() && !read_at(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
    return core::fail("cannot read it: {}", std::strerror(errno));
  }
  std::uint64_t mapped = 0;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    const std::uint64_t end = segment.p_filesz > UINT64_MAX - segment.p_offset ? UINT64_MAX
                                                                               : segment.p_offset + segment.p_filesz;
    mapped = std::max(mapped, end);
  }
  if (mapped > size) return core::fail("the file is cut short ({} bytes, its segments need {})", size, mapped);
  return core::ok();
}

}  // namespace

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
    if (auto whole = check_module_whole(path); !whole) {
      loaded = core::fail("cannot load the toolkit module {}: {}", path.string(), whole.error());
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
