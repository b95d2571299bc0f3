#include "echotap/arguments.h"

namespace echotap {

std::string trim_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

Result<Arguments> Arguments::parse(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return fail(kUsage);
  std::optional<std::string> upstream;
  std::optional<std::string> downstream;
  Arguments parsed;
  for (size_t i = 1; i < argv.size(); i += 2) {
    const std::string& option = argv[i];
    const bool has_value = i + 1 < argv.size();
    if (!has_value) return fail(kUsage);
    const std::string& value = argv[i + 1];
    if (option == "--upstream-fifo") {
      upstream = value;
    } else if (option == "--downstream-fifo") {
      downstream = value;
    } else if (option == "--input-device") {
      std::string name = trim_whitespace(value);
      if (name.empty()) {
        parsed.inputDeviceName.reset();
      } else {
        parsed.inputDeviceName = std::move(name);
      }
    } else {
      return fail(kUsage);
    }
  }
  if (!upstream || !downstream) return fail(kUsage);
  parsed.upstreamFifoPath = *upstream;
  parsed.downstreamFifoPath = *downstream;
  return parsed;
}

}  // namespace echotap
