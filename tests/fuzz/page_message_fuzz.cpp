// A page's call as the web view hands it over: the message text read into a
// request, then the command grants asked whether that window and calling
// origin may run the command. The first byte picks the window label.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/permissions.h"
#include "fuzz_support.h"
#include "platform/linux/page_message.h"

namespace {

constexpr std::array<std::string_view, 4> kLabels = {"main", "pip", "agent-halo", "appshots"};

const wendle::CommandPermissionTable& grants() {
  static const wendle::CommandPermissionTable table = [] {
    auto resolved = wendle::resolve_command_grants(wendle::build_permission_manifests(), wendle::grant_rules());
    FUZZ_CHECK(resolved.has_value());
    return std::move(*resolved);
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view label = kLabels[data[0] % kLabels.size()];
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = platform::linux_gtk::read_page_message(label, message);
  if (!request) {
    FUZZ_CHECK(request.error().text() == platform::linux_gtk::kMalformedIpcMessageError);
    return 0;
  }
  FUZZ_CHECK(request->window_label == label);
  auto allowed = wendle::check_command_grant(grants(), request->command, label, request->origin);
  if (allowed) FUZZ_CHECK(!allowed->empty());
  (void)wendle::check_command_grant(grants(), request->command, label, request->url);
  return 0;
}
