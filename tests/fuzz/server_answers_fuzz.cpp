// What the web server and the system answer the shell: the quit-guard answer,
// the health answer's boot proof, the resident daemon's pid file and the
// port listing. The first byte picks the reader, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quit_guard/guard_answer.h"
#include "webserver_supervise/daemon_identity.h"
#include "webserver_supervise/launch.h"

namespace {

constexpr std::string_view kToken = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kChallenge = "1111111111111111111111111111111111111111111111111111111111111111";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string said;
      auto answer = wendle::read_guard_answer(text, [&](std::string_view line) { said += line; });
      if (answer) FUZZ_CHECK(answer->language == wendle::QuitLanguage::English ||
                             answer->language == wendle::QuitLanguage::Chinese);
      break;
    }
    case 1: {
      // Only the one right proof may pass; anything the fuzzer builds is not it
      // unless it carries that exact text.
      const bool proves = wendle::health_body_proves(text, kToken, kChallenge);
      if (proves) FUZZ_CHECK(text.find(wendle::boot_proof(kToken, kChallenge)) != std::string_view::npos);
      break;
    }
    case 2:
      (void)wendle::parse_daemon_pid_text(text);
      break;
    case 3: {
      const auto pids = wendle::parse_port_pid_lines(text, 4242);
      for (const auto pid : pids) FUZZ_CHECK(pid != 4242);
      break;
    }
  }
  return 0;
}
