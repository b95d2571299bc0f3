/*
 * Drives the shell's wiring through a simulated application. The first test requests a page and an
 * image through the registered scheme and compares status, headers and body with the embedded
 * asset table. The second opens three windows and plays page calls into a handler that asks the
 * grant check before it resolves anything. Both work on one context built from that same table.
 */
#include <gtest/gtest.h>

#include "context/shell_wiring.h"
#include "platform/sim/sim_application.h"

using namespace wendle;

namespace {

// Built on first use and then shared, so the grant check inside the handler sees the same context
// the protocol was registered with.
const Context& context() {
  static const Context ctx = *build_app_context(embedded_asset_table());
  return ctx;
}

// Gives the value of the first header whose name matches under header_name_equals, or nullopt when
// there is none, so a test can assert absence as well as content.
std::optional<std::string> header(const platform::ProtocolResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (platform::header_name_equals(k, name)) return v;
  return std::nullopt;
}

}  // namespace

TEST(ShellWiring, TheWendleSchemeServesEmbeddedPagesWithTheirPolicy) {
  auto app = platform::sim::SimApplication::create();
  ASSERT_TRUE(register_asset_protocol(*app, context()));

  // The request has no ".html" and carries a query, yet it must reach the entry stored as
  // "/pip.html".
  const auto pip = app->play_protocol_request("wendle://localhost/pip?from=test", "computer-use-pip");
  EXPECT_EQ(pip.status, 200);
  EXPECT_EQ(pip.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(pip.encoding, platform::ContentEncoding::identity);
  EXPECT_NE(pip.body.find("window.__setControls"), std::string::npos);
  const auto policy = header(pip, "Content-Security-Policy");
  ASSERT_TRUE(policy);
  // The expected hash is read from the table instead of being written here, so a changed page
  // script needs no change in this test.
  EXPECT_NE(policy->find(std::string(embedded_asset_table().page_hashes.find("/pip.html")->hashes[0].text)),
            std::string::npos);

  const auto png = app->play_protocol_request("wendle://localhost/assets/logo-Za9Kq1Ue.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  // The policy goes with pages; an image must come without one.
  EXPECT_FALSE(header(png, "Content-Security-Policy"));
  const auto stored = *embedded_asset_table().get("/assets/logo-Za9Kq1Ue.png");
  EXPECT_EQ(png.body, std::string(stored.begin(), stored.end()));
}

TEST(ShellWiring, IpcCallsAreCheckedByWindowAndFrameOrigin) {
  auto app = platform::sim::SimApplication::create();
  ASSERT_TRUE(register_asset_protocol(*app, context()));
  app->set_ipc_handler("key", [](platform::IpcRequest request, platform::IpcReply reply) {
    auto granted = check_ipc_grant(context(), request);
    if (!granted) {
      reply.reject(granted.error().text());
      return;
    }
    // Echoing the command gives each granted call an answer the loop below can tell from the
    // others.
    reply.resolve(request.command);
  });
  for (auto [label, url] : {std::pair{"main", "http://localhost:8180/?boot=1"},
                            {"computer-use-pip", "wendle://localhost/pip.html"},
                            {"appshot-overlay", "wendle://localhost/appshot-overlay.html"}}) {
    platform::WindowDescription d;
    d.label = label;
    d.url = url;
    ASSERT_TRUE(app->create_window(d));
  }
  struct Case {
    std::string window, command;
    // Set in one case only: the main window, opened on port 8180, calls from port 8190 and is
    // refused although label and command are those of the granted case before it.
    std::optional<std::string> url;
    // The exact refusal text; nullopt means the call must resolve. A command that does not exist
    // is refused in the same words as one that is merely not granted.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"main", "renderer_ready", std::nullopt, std::nullopt},
      {"main", "renderer_ready", "http://localhost:8190/?boot=1", "Command renderer_ready not allowed by ACL"},
      {"main", "pip_control", std::nullopt, "Command pip_control not allowed by ACL"},
      {"computer-use-pip", "pip_control", std::nullopt, std::nullopt},
      {"computer-use-pip", "pip_show", std::nullopt, "Command pip_show not allowed by ACL"},
      {"appshot-overlay", "renderer_ready", std::nullopt, "Command renderer_ready not allowed by ACL"},
      {"main", "no_such_command", std::nullopt, "Command no_such_command not allowed by ACL"},
  };
  for (const auto& c : cases) {
    platform::sim::SimPageCall call;
    call.window_label = c.window;
    call.command = c.command;
    call.url = c.url;
    call.invoke_key = "key";
    const auto answer = app->play_call(call)->wait();
    if (c.error) {
      ASSERT_FALSE(answer) << c.window << " " << c.command;
      EXPECT_EQ(answer.error().text(), *c.error);
    } else {
      ASSERT_TRUE(answer) << c.window << " " << c.command << ": " << answer.error();
      EXPECT_EQ(*answer, c.command);
    }
  }
}
