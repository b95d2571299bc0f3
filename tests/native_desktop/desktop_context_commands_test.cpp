// The two commands through the router, answered by the simulated desktop.
#include <gtest/gtest.h>

#include "main/async_runtime.h"
#include "native_desktop/commands.h"
#include "platform/services.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_desktop_context.h"
#include "tests/router/router_test_support.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

using test::json;

struct Shell {
  testing_support::IsolatedHome home;
  std::shared_ptr<platform::sim::SimDesktopContext> desktop = std::make_shared<platform::sim::SimDesktopContext>();
  std::shared_ptr<platform::sim::PermissionProbesSim> permissions =
      std::make_shared<platform::sim::PermissionProbesSim>();
  core::AsyncRuntime runtime{2, 2};
  RouterContext context;

  Shell() {
    auto states = std::make_shared<StateRegistry>();
    auto services = std::make_shared<platform::Services>();
    services->desktop_context = desktop;
    services->permission_probes = permissions;
    states->manage(services);
    auto handlers = std::make_shared<CommandRegistry>();
    EXPECT_TRUE(handlers->add(desktop_context_commands()));
    context = RouterContext{states, handlers, &runtime};
    permissions->screen_capture_access = true;
  }

  std::string call(std::string command, std::string_view payload) {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(std::move(command), json(payload), box), context);
    auto answer = box->wait(std::chrono::seconds(30));
    if (!answer) return "<no answer>";
    return test::describe(answer->value);
  }
};

TEST(DesktopContextCommands, FrontmostContextAnswersTheSnapshotWithoutDocument) {
  Shell shell;
  platform::FrontWindow front;
  front.app_name = "Editor";
  front.window_title = "notes.txt";
  shell.desktop->set_front(front);
  shell.desktop->set_document_path("/tmp/notes.txt");
  shell.desktop->set_session({std::uint64_t{12}, std::string("active")});
  const std::string answer = shell.call("desktop_get_frontmost_context", "{}");
  EXPECT_NE(answer.find(R"("platform":"sim")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("appName":"Editor","bundleId":null,"windowTitle":"notes.txt","browserUrl":null,)"
                        R"("browserTitle":null,"documentPath":null,"sessionState":"active","idleSeconds":12,)"
                        R"("powerSource":null)"),
            std::string::npos)
      << answer;

  shell.desktop->set_front(core::fail("Could not resolve frontmost application from lsappinfo."));
  EXPECT_EQ(shell.call("desktop_get_frontmost_context", "{}"),
            "Could not resolve frontmost application from lsappinfo.");
}

TEST(DesktopContextCommands, ScreenshotRequestForms) {
  Shell shell;
  const auto shots = shell.home.root() / "data" / "native-desktop" / "screenshots";
  EXPECT_NE(shell.call("desktop_capture_screenshot", "{}").find("native_screenshot_"), std::string::npos);
  EXPECT_NE(shell.call("desktop_capture_screenshot", R"({"request":null})").find(".jpg"), std::string::npos);
  const std::string array_form = shell.call("desktop_capture_screenshot", R"({"request":["arr.jpg",true]})");
  EXPECT_NE(array_form.find((shots / "arr.jpg").string()), std::string::npos) << array_form;
  const std::string object_form =
      shell.call("desktop_capture_screenshot", R"({"request":{"outputPath":"obj.png","silent":false,"other":1}})");
  EXPECT_NE(object_form.find((shots / "obj.png").string()), std::string::npos) << object_form;
  const auto captures = shell.desktop->captures();
  ASSERT_EQ(captures.size(), 4u);
  EXPECT_TRUE(captures[2].silent);
  EXPECT_EQ(captures[2].format, platform::ImageFormat::jpeg);
  EXPECT_FALSE(captures[3].silent);
  EXPECT_EQ(captures[3].format, platform::ImageFormat::png);

  EXPECT_EQ(shell.call("desktop_capture_screenshot", R"({"request":{"silent":"yes"}})"),
            "invalid args `request` for command `desktop_capture_screenshot`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(shell.call("desktop_capture_screenshot", R"({"request":{"outputPath":"/etc/x.png"}})"),
            "Screenshot output path must be inside " + shots.string() + ": /etc/x.png");
  EXPECT_EQ(shell.desktop->captures().size(), 4u);
}

}  // namespace
}  // namespace wendle
