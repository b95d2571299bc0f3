// Texts the shell reads from the system and from a second launch: the
// single-instance launch message, the kernel's /proc/net/tcp table and the
// power-supply class folder. The first byte picks the reader, the rest is the
// text.
//   0: a launch message's payload;
//   1: a /proc/net/tcp table, asked for port 8180 (also through a proc
//      folder holding only that table);
//   2: power-supply attributes, separated by "\x1e", in the order of
//      kAttributes below; a missing one is an absent file.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/linux/port_listeners_proc.h"
#include "platform/linux/power_supply_sysfs.h"
#include "platform/linux/single_instance_socket.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 8180;

constexpr std::array<std::string_view, 12> kAttributes = {
    "BAT0/type",        "BAT0/status",      "BAT0/capacity",    "BAT0/scope",
    "BAT0/present",     "BAT0/energy_now",  "BAT0/energy_full", "BAT0/charge_now",
    "BAT0/charge_full", "AC/type",          "AC/online",        "hid-mouse/type"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto request = platform::linux_gtk::decode_launch_message(text);
      if (request) {
        // What was read is what the sender wrote.
        FUZZ_CHECK(platform::linux_gtk::encode_launch_message(*request) == text);
      } else {
        FUZZ_CHECK(text.empty() || text.back() != '\0');
      }
      break;
    }
    case 1: {
      const auto inodes = platform::linux_gtk::listening_socket_inodes(text, kPort);
      for (const auto inode : inodes) {
        FUZZ_CHECK(inode != 0);
        FUZZ_CHECK(text.find(std::to_string(inode)) != std::string_view::npos);
      }
      const fs::path proc = fuzz::run_folder() / "proc";
      fs::create_directories(proc / "net");
      std::ofstream(proc / "net" / "tcp", std::ios::binary | std::ios::trunc) << text;
      const auto pids = platform::linux_gtk::proc_port_listeners(kPort, proc, static_cast<std::uint32_t>(::getpid()));
      FUZZ_CHECK(pids.has_value() && pids->empty());
      break;
    }
    case 2: {
      const fs::path dir = fuzz::run_folder() / "power_supply";
      std::error_code ec;
      fs::remove_all(dir, ec);
      std::string_view rest = text;
      for (const auto attribute : kAttributes) {
        if (rest.empty()) break;
        const auto cut = rest.find('\x1e');
        const fs::path file = dir / attribute;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      }
      const auto info = platform::linux_gtk::read_power_supply(dir);
      if (info.source) FUZZ_CHECK(*info.source == "ac" || *info.source == "battery");
      FUZZ_CHECK(info.on_ac_power.has_value() == info.source.has_value());
      if (info.on_ac_power) FUZZ_CHECK(*info.on_ac_power == (*info.source == "ac"));
      break;
    }
  }
  return 0;
}
