// The real program on a virtual display, driven by the stand-in server's
// driver page in window "main": plug-in calls from a real page reach the
// real windows, the page's listeners, and the shell's own quit.
#include "tests/main/setup/driver_program.h"

namespace {

using namespace driver_program;
using testing_support::read_file;

class PluginsProgram : public DriverProgram {
 protected:
  void start() { start_program(); }
};

TEST_F(PluginsProgram, PageCallsReachWindowsListenersAndTheQuit) {
  start();
  auto name = command("plugin:app|name");
  ASSERT_EQ(name["ok"], true) << name.dump() << "\n" << log();

  // The page's emit reaches the shell: "renderer-ready" presents main.
  ASSERT_EQ(command("plugin:event|emit", {{"event", "renderer-ready"}})["ok"], true);

  // --- A window query answered from the real window and pointer.
  auto title = command("plugin:window|title");
  ASSERT_EQ(title["ok"], true) << title.dump();
  const std::string text = title["value"];
  ASSERT_FALSE(text.empty());
  std::string found;
  eventually([&] {
    found = run_text(fmt::format("xdotool search --onlyvisible --name '^{}$' 2>/dev/null", text));
    return !found.empty();
  }, 30s);
  ASSERT_FALSE(found.empty()) << "no X window titled " << text << "\n" << run_text("xwininfo -root -tree 2>&1");
  const std::string geometry =
      run_text(fmt::format("xdotool getwindowgeometry --shell {} 2>/dev/null", found.substr(0, found.find('\n'))));
  auto size = command("plugin:window|inner_size");
  ASSERT_EQ(size["ok"], true) << size.dump();
  EXPECT_NE(geometry.find(fmt::format("WIDTH={}\n", size["value"]["width"].get<int>())), std::string::npos)
      << geometry << size.dump();
  EXPECT_NE(geometry.find(fmt::format("HEIGHT={}\n", size["value"]["height"].get<int>())), std::string::npos)
      << geometry << size.dump();
  (void)std::system("xdotool mousemove 321 234 >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] {
    return command("plugin:window|cursor_position")["value"] == nlohmann::json{{"x", 321.0}, {"y", 234.0}};
  }, 20s)) << command("plugin:window|cursor_position").dump();
  auto monitor = command("plugin:window|current_monitor");
  ASSERT_EQ(monitor["ok"], true) << monitor.dump();
  EXPECT_EQ(monitor["value"]["size"], (nlohmann::json{{"width", 1280.0}, {"height", 900.0}}));

  // --- The application's folders follow this run's XDG settings.
  auto identifier = command("plugin:app|identifier");
  auto app_data = command("plugin:path|resolve_directory", {{"directory", "appData"}});
  ASSERT_EQ(app_data["ok"], true) << app_data.dump();
  EXPECT_EQ(app_data["value"], (dir_ / "XDG_DATA_HOME" / identifier["value"].get<std::string>()).string());

  // --- Listen through the page's helper, then emit_to: the callback runs.
  ASSERT_EQ(run({{"listen", "plugin-ping"}})["ok"], true);
  auto sent = command("plugin:event|emit_to", {{"target", "main"}, {"event", "plugin-ping"}, {"payload", {{"n", 7}}}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  ASSERT_TRUE(eventually([&] { return !events().empty(); }, 20s)) << "the listener did not run";
  EXPECT_EQ(events()[0]["event"], "plugin-ping");
  EXPECT_EQ(events()[0]["payload"], (nlohmann::json{{"n", 7}}));
  // The driver listens for "surface-pip-control" through the bridge alone;
  // the listen command makes it a listener the shell sends to as well.
  ASSERT_EQ(command("plugin:event|listen", {{"event", "surface-pip-control"}})["ok"], true);
  ASSERT_EQ(command("plugin:event|emit_to", {{"target", "main"}, {"event", "surface-pip-control"}, {"payload", 1}})["ok"],
            true);
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }, 20s)) << "the command's listener did not run";
  EXPECT_EQ(events()[1]["event"], "surface-pip-control");

  // --- A command no grant allows.
  auto refused = command("plugin:window|close");
  EXPECT_EQ(refused["error"], "Command plugin:window|close not allowed by ACL");
  auto left_out = command("plugin:tray|new");
  EXPECT_EQ(left_out["error"], "plugin tray not found");

  // --- process|exit: the shell's own quit, which stops the server child.
  // The page's answer travels through the stand-in server, which the quit
  // stops: it may not land, and when it does it is a success.
  const int exit_call = send("plugin:process|exit", {{"code", 0}});
  const auto status = wsupport::wait_exit(*shell_, 90s);
  ASSERT_TRUE(status) << "the program did not exit\n" << log();
  EXPECT_TRUE(status->exited() && status->code() == 0) << "status word " << status->raw << "\n" << log();
  if (fs::exists(driver_ / fmt::format("result-{}.json", exit_call))) {
    EXPECT_EQ(result(exit_call)["ok"], true);
  }
  const auto report = nlohmann::json::parse(read_file(dir_ / "data" / "standin-report.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no stand-in report";
  const pid_t server = report["pid"];
  EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }, 20s)) << "the server child lives on";
  EXPECT_EQ(report["quitGuardRequests"], 1) << "the quit went through the quit guard";
}

}  // namespace
