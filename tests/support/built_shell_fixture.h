#pragma once
// The desktop shell as the program builds it, over the setup tests'
// simulated application, services and private folders, for the tests that
// call it as a page would; and the one way such a test writes a page's call.
#include <optional>
#include <string>
#include <utility>

#include "main/shell_entry.h"
#include "platform/sim/sim_application.h"
#include "tests/main/setup/shell_fixture.h"
#include "tests/main/setup/sim_shell.h"

namespace wendle::testing {

// A served page on the first port the shell grants its commands to.
inline constexpr const char* kGrantedPage = "http://localhost:8180/?boot=1700000000000";

// `command` with `payload` from the page of `window` at `url` (absent: the
// window's current address).
inline platform::sim::SimPageCall page_call(std::string window, std::optional<std::string> url, std::string command,
                                            platform::IpcPayload payload = core::JsonValue::object()) {
  platform::sim::SimPageCall c;
  c.window_label = std::move(window);
  c.url = std::move(url);
  c.command = std::move(command);
  c.payload = std::move(payload);
  return c;
}

class BuiltShellFixture : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto built = build_sim_shell(app_, sim_.services());
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }

  // A window beside "main", showing `url`.
  void create_window(const char* label, const char* url) {
    platform::WindowDescription d;
    d.label = label;
    d.url = url;
    ASSERT_TRUE(app_->create_window(d));
  }

  DesktopShell shell_;
};

}  // namespace wendle::testing
