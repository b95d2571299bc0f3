// The collector on a virtual display, started through the router with the
// real X11 desktop context and the real clock: a test window holds the input
// focus and is renamed between samples; both titles reach the store, the day
// log and the recent-events answer.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/runner.h"
#include "main/async_runtime.h"
#include "native_desktop/collector_commands.h"
#include "native_desktop/collector_control.h"
#include "platform/linux/desktop_context_x11.h"
#include "platform/linux/permission_probes_linux.h"
#include "platform/services.h"
#include "tests/main/router/router_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A mapped top-level window with a UTF-8 title; it lives as long as the
// connection.
class TestWindow {
 public:
  explicit TestWindow(std::string_view title) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0x336699};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 50, 50, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::string wm_class = std::string("collector-probe") + '\0' + "Collector-probe" + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c_, id_);
    xcb_flush(c_);
  }
  ~TestWindow() { xcb_disconnect(c_); }
  xcb_window_t id() const { return id_; }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t id_;
};

using testing_support::eventually;

std::string xdotool(const std::vector<std::string>& args) {
  auto run = core::run_command_with_timeout("xdotool", args, 30);
  return run ? std::string() : run.error().text();
}

std::string sqlite3_titles(const fs::path& db) {
  auto out = core::run_to_completion(
      "sqlite3", {db.string(), "SELECT window_title FROM desktop_activity_events ORDER BY captured_at_ms;"});
  return out && out->status.success() ? out->stdout_text : std::string();
}

TEST(CollectorX11, RenamedFocusedWindowReachesStoreAndRecentEvents) {
  const char* tmp = std::getenv("WENDLE_TEST_TMP");
  ASSERT_TRUE(tmp) << "runs through the display wrapper";
  const fs::path root = fs::path(std::getenv("KEELWORK_DATA_DIR")) / "native-desktop";
  TestWindow window("First title");
  ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window.id())}), "");

  auto services = std::make_shared<platform::Services>();
  platform::linux_gtk::X11DesktopContextOptions options;
  options.ask_logind = false;
  services->desktop_context = platform::linux_gtk::make_x11_desktop_context(options);
  services->permission_probes = platform::linux_gtk::make_permission_probes();
  auto states = std::make_shared<StateRegistry>();
  states->manage(services);
  auto state = std::make_shared<NativeDesktopState>();
  states->manage(state);
  auto handlers = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(handlers->add(collector_commands()));
  core::AsyncRuntime runtime{2, 2};
  RouterContext context{states, handlers, &runtime};
  auto call = [&](std::string command, std::string_view payload) -> core::Result<core::JsonValue> {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(std::move(command), test::json(payload), box), context);
    auto answer = box->wait(60s);
    if (!answer) return core::fail("<no answer>");
    return answer->value;
  };

  auto started = call("desktop_start_collector", R"({"request":{"intervalSecs":5}})");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["intervalSecs"], 5);
  const fs::path db = root / "desktop-activity.sqlite3";
  ASSERT_TRUE(eventually([&] { return sqlite3_titles(db).find("First title") != std::string::npos; }, 60s));

  ASSERT_EQ(xdotool({"set_window", "--name", "Second title", std::to_string(window.id())}), "");
  ASSERT_TRUE(eventually([&] { return sqlite3_titles(db).find("Second title") != std::string::npos; }, 60s));
  EXPECT_EQ(sqlite3_titles(db), "First title\nSecond title\n");

  auto listed = call("desktop_list_recent_events", R"({"limit":5})");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  EXPECT_EQ((*listed)[0]["windowTitle"], "Second title");
  EXPECT_EQ((*listed)[1]["windowTitle"], "First title");
  EXPECT_EQ((*listed)[0]["bundleId"], "Collector-probe");  // the class, with no desktop entry
  std::cout << "recent events: " << listed->dump() << "\n";
  // Samples 5 s apart (plus the time the sample takes).
  EXPECT_GE((*listed)[0]["capturedAtMs"].get<std::uint64_t>() - (*listed)[1]["capturedAtMs"].get<std::uint64_t>(),
            5000u);
  for (const auto& event : *listed) {
    ASSERT_TRUE(event["screenshotPath"].is_string()) << event.dump();
    EXPECT_GT(fs::file_size(event["screenshotPath"].get<std::string>()), 0u);
  }
  const std::string day_log = (*started)["eventsFile"];
  const std::string log_text = testing_support::read_file(day_log);
  EXPECT_NE(log_text.find("\"windowTitle\":\"First title\""), std::string::npos);
  EXPECT_NE(log_text.find("\"windowTitle\":\"Second title\""), std::string::npos);

  auto stopped = call("desktop_stop_collector", "{}");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["totalEventsWritten"], 2);
  EXPECT_NE(testing_support::read_file(root / "collector-status.json").find("\"running\": false"), std::string::npos);
}

}  // namespace
}  // namespace wendle
