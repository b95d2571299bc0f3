#pragma once
// Port listeners from the kernel's own tables, without running lsof: the
// listening sockets of the port in /proc/net/tcp and /proc/net/tcp6, then
// the processes whose descriptors in /proc/<pid>/fd are those sockets.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform::linux_gtk {

// The inodes of the sockets in LISTEN state on `port`, from the text of one
// /proc/net/tcp or /proc/net/tcp6 table.
std::set<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port);

// The processes holding those sockets, without `self_pid`, in pid order.
// Processes whose descriptors cannot be read (another user's, or gone) are
// passed over, as lsof passes them over. `proc` is the proc file system's
// mount point (tests give a fixture).
core::Result<std::vector<std::uint32_t>> proc_port_listeners(std::uint16_t port,
                                                             const std::filesystem::path& proc,
                                                             std::uint32_t self_pid);
core::Result<std::vector<std::uint32_t>> proc_port_listeners(std::uint16_t port);

}  // namespace platform::linux_gtk
