// echotap's outside input: its command line, the lines on standard input and
// the playback bytes from the downstream pipe. The input is split at NUL
// bytes: the first part is the command line (arguments one a line), then
// parts alternate between standard-input text and playback bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "echotap/arguments.h"
#include "echotap/echotap.h"
#include "fuzz_support.h"
#include "tests/echotap/fakes.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parts = split(input, '\0');

  std::vector<std::string> argv{"echotap"};
  for (const auto word : split(parts[0], '\n')) argv.emplace_back(word);
  auto arguments = echotap::Arguments::parse(argv);
  if (arguments) {
    if (arguments->inputDeviceName) {
      FUZZ_CHECK(!arguments->inputDeviceName->empty());
      FUZZ_CHECK(echotap::trim_whitespace(*arguments->inputDeviceName) == *arguments->inputDeviceName);
    }
  } else {
    FUZZ_CHECK(arguments.error() == echotap::kUsage);
  }

  echotap::testing::FakeEngine engine;
  echotap::testing::FakeClock clock;
  const int upstream = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int downstream = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(upstream >= 0 && downstream >= 0);
  echotap::Arguments fixed;
  fixed.upstreamFifoPath = "up";
  fixed.downstreamFifoPath = "down";
  std::size_t played_frames = 0;
  {
    echotap::Echotap controller(arguments ? *arguments : fixed, engine, clock,
                                echotap::Hooks{[](const std::string&) {}, [](int) {}}, upstream, downstream);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i % 2 == 1) {
        for (const auto line : split(parts[i], '\n')) controller.handle(std::string(line));
      } else {
        // The reader hands over whole 16-bit samples only.
        const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(parts[i].data()),
                                                         parts[i].size() & ~std::size_t{1});
        controller.schedule_playback(bytes);
        played_frames += bytes.size() / 2;
      }
    }
  }
  std::size_t scheduled_frames = 0;
  for (const auto& buffer : engine.scheduled_buffers()) scheduled_frames += buffer.size();
  FUZZ_CHECK(scheduled_frames == played_frames);
  return 0;
}
