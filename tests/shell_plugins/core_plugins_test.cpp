// The modules over the application, its windows and the event bus, called
// as the shell's IPC entry calls them, over the simulated backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/sim/sim_application.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/path_plugin.h"
#include "shell_plugins/window_plugin.h"
#include "tests/shell_plugins/page_calls.h"
#include "tests/support/temp_dir.h"

namespace wendle::plugins {
namespace {

using Json = core::JsonValue;
using platform::sim::SimApplication;

// The refusal text, or what was answered instead.
std::string err(const platform::IpcAnswer& answer) {
  // Turning a success into text lets a test compare the result directly: an unexpected answer then
  // fails with its content shown, instead of reading an error that is not there.
  return answer ? "answered " + answer->dump() : answer.error().text();
}

// Two windows on two screens, with the states the modules look up. "main" has default traits on
// screen A; "other" differs in size, resizability and decorations and lies on screen B, so a query
// that picks the wrong window gives a visibly wrong answer.
class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = SimApplication::create();
    // The screens stand side by side: A covers x from 0 to 1919 and B from 1920 to 3199. Only A
    // has a panel, 32 pixels high, and only B has scale 2, which tells their answers apart.
    app_->set_monitors({
        platform::Monitor{"A", {{0, 0}, {1920, 1080}}, {{0, 32}, {1920, 1048}}, 1.0, true},
        platform::Monitor{"B", {{1920, 0}, {1280, 1024}}, {{1920, 0}, {1280, 1024}}, 2.0, false},
    });
    app_->set_pointer_position({10, 20});
    platform::WindowDescription main;
    main.label = "main";
    main.title = "Tolvane";
    main.size = {1200, 800};
    main.position = platform::Point{100, 50};
    ASSERT_TRUE(app_->create_window(main));
    platform::WindowDescription other;
    other.label = "other";
    other.size = {400, 300};
    // x = 2000 lies beyond A's right edge at 1920, which puts this window on B. Its title is left
    // unset, and the queries expect "" for it.
    other.position = platform::Point{2000, 100};
    other.resizable = false;
    other.decorations = false;
    ASSERT_TRUE(app_->create_window(other));

    // The states have to be in place before the first call. The fixture keeps its own pointers to
    // the listeners and the resource table, so a test can inspect or fill the same objects the
    // commands work on.
    calls_.states().manage(events_);
    calls_.states().manage(std::make_shared<AppFacts>(AppFacts{"Tolvane", "0.34.2", "com.halvard.keelwork", "app"}));
    calls_.states().manage(std::make_shared<AppListeners>());
    calls_.states().manage(resources_);
  }

  // One call as the page in `window` makes it; every module answers at once.
  platform::IpcAnswer call(const std::string& command, platform::IpcPayload args = Json::object(),
                           const std::string& window = "main") {
    return calls_.call(command, std::move(args), window, app_);
  }

  // Events delivered to the page of that window so far, oldest first. The window must exist, since
  // its state is dereferenced unchecked.
  std::vector<platform::PageEvent> emitted(const std::string& label) { return app_->window_state(label)->emitted; }

  std::shared_ptr<SimApplication> app_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  // Only these modules are registered. That is why a "menu" command is refused with "plugin menu
  // not found", while an unknown command of a listed module is refused by its full name.
  test::PageCalls calls_{{app_plugin_commands(), process_plugin_commands(), resources_plugin_commands(),
                          event_plugin_commands(), window_plugin_commands(), webview_plugin_commands()}};
  std::shared_ptr<EventListeners> events_ = std::make_shared<EventListeners>();
};

struct Case {
  std::string command;
  Json args;
  // A JSON pointer into the answer, "" for the whole answer.
  std::string pointer;
  Json expected;
  // The window whose page makes the call. It is separate from a "label" argument, which names the
  // window asked about.
  std::string window = "main";
};

void expect_answers(const std::vector<Case>& cases,
                    const std::function<platform::IpcAnswer(const std::string&, Json, const std::string&)>& call) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = call(c.command, c.args, c.window);
    // A fatal failure leaves only this helper: the remaining cases are skipped, but the calling
    // test goes on with its next statement.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->at(Json::json_pointer(c.pointer)), c.expected) << answer->dump();
  }
}

TEST_F(CorePlugins, WindowQueriesReadTheWindowAndTheScreens) {
  // Some answers follow from the fixture. "other" is not resizable, so it is not maximizable
  // either. The point (2000, 10) falls in B, whose x range starts at 1920, while (-5, 0) lies on
  // no screen and gives null rather than a refusal.
  const std::vector<Case> cases{
      {"window|title", {}, "", "Tolvane"},
      {"window|title", {{"label", "other"}}, "", ""},
      {"window|inner_position", {}, "", {{"x", 100.0}, {"y", 50.0}}},
      {"window|outer_position", {{"label", "other"}}, "", {{"x", 2000.0}, {"y", 100.0}}},
      {"window|inner_size", {}, "", {{"width", 1200.0}, {"height", 800.0}}},
      {"window|outer_size", {{"label", "other"}}, "", {{"width", 400.0}, {"height", 300.0}}},
      {"window|is_resizable", {}, "", true},
      {"window|is_resizable", {{"label", "other"}}, "", false},
      {"window|is_maximizable", {{"label", "other"}}, "", false},
      {"window|is_decorated", {{"label", "other"}}, "", false},
      {"window|is_decorated", {}, "", true},
      {"window|is_minimized", {}, "", false},
      {"window|is_maximized", {}, "", false},
      {"window|is_fullscreen", {}, "", false},
      {"window|is_always_on_top", {}, "", false},
      {"window|is_closable", {}, "", true},
      {"window|is_enabled", {}, "", true},
      {"window|scale_factor", {}, "", 1.0},
      {"window|theme", {}, "", "light"},
      // The caller's own window unless a label is given.
      {"window|title", {}, "", "", "other"},
      {"window|current_monitor", {}, "/name", "A"},
      {"window|current_monitor", {{"label", "other"}}, "/name", "B"},
      {"window|current_monitor", {{"label", "other"}}, "/scaleFactor", 2.0},
      {"window|primary_monitor", {}, "/name", "A"},
      {"window|primary_monitor", {}, "/workArea/position/y", 32.0},
      {"window|monitor_from_point", {{"x", 2000}, {"y", 10}}, "/name", "B"},
      {"window|monitor_from_point", {{"x", -5}, {"y", 0}}, "", nullptr},
      {"window|available_monitors", {}, "/1/size", {{"width", 1280.0}, {"height", 1024.0}}},
      {"window|cursor_position", {}, "", {{"x", 10.0}, {"y", 20.0}}},
      {"window|get_all_windows", {}, "", {"main", "other"}},
      {"window|activity_name", {}, "", nullptr},
      {"window|scene_identifier", {}, "", nullptr},
      {"webview|get_all_webviews", {}, "/1", {{"label", "other"}, {"windowLabel", "other"}}},
      {"webview|webview_position", {}, "", {{"x", 0.0}, {"y", 0.0}}},
      {"webview|webview_size", {{"label", "other"}}, "", {{"width", 400.0}, {"height", 300.0}}},
  };
  expect_answers(cases, [this](const std::string& c, Json a, const std::string& w) { return call(c, a, w); });
}

TEST_F(CorePlugins, WindowQueriesRefuseWhatTheyCannotAnswer) {
  struct Refusal {
    std::string command;
    platform::IpcPayload args;
    std::string error;
  };
  // Each text names the argument that failed and the command without its module. Arguments are
  // looked up by name, so an array or raw bytes are refused even where the value itself would fit.
  // A null event counts as a missing key, while a value of the wrong type is quoted in the
  // refusal.
  const Refusal cases[] = {
      {"window|title", Json{{"label", "gone"}}, "window not found: gone"},
      {"webview|webview_size", Json{{"label", "gone"}}, "window not found: gone"},
      {"window|title", Json{{"label", 5}}, "invalid args `label` for command `title`: invalid type: integer `5`, expected a string"},
      {"window|monitor_from_point", Json{{"x", 1}},
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"window|title", Json::array({"main"}),
       "invalid args `label` for command `title`: expected an object of arguments"},
      {"window|title", std::vector<std::uint8_t>{1}, "invalid args `label` for command `title`: expected an object of arguments"},
      {"window|set_title", Json::object(), "Command plugin:window|set_title not found"},
      {"app|set_title", Json::object(), "Command plugin:app|set_title not found"},
      {"menu|new", Json::object(), "plugin menu not found"},
      {"app|register_listener", Json::array({"main"}),
       "invalid args `event` for command `register_listener`: expected an object of arguments"},
      {"app|register_listener", Json{{"event", nullptr}},
       "invalid args `event` for command `register_listener`: command register_listener missing required key event"},
      {"resources|close", Json{{"rid", -1}}, "invalid args `rid` for command `close`: invalid type: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error().text(), c.error);
  }
  // A failure of the platform reaches the page as its bare text, without the "invalid args"
  // wording.
  app_->fail_operation("monitors", "app", "no display");
  EXPECT_EQ(err(call("window|available_monitors")), "no display");
}

TEST_F(CorePlugins, TogglesMaximiseResizableWindowsAndTheInspector) {
  // Dereferences the answer unchecked, so it is only for labels that exist.
  auto maximised = [&](const std::string& label) { return *call("window|is_maximized", Json{{"label", label}}); };
  ASSERT_TRUE(call("window|internal_toggle_maximize").has_value());
  EXPECT_EQ(maximised("main"), true);
  ASSERT_TRUE(call("window|internal_toggle_maximize").has_value());
  EXPECT_EQ(maximised("main"), false);
  // A window that cannot be resized stays as it is.
  ASSERT_TRUE(call("window|internal_toggle_maximize", Json::object(), "other").has_value());
  // The call above still answered with success; only the state shows that nothing was done.
  EXPECT_EQ(maximised("other"), false);

  // Without a label the inspector toggles for the calling page, so "other" has to stay closed.
  ASSERT_TRUE(call("webview|internal_toggle_devtools").has_value());
  EXPECT_TRUE(app_->window_state("main")->devtools_open);
  EXPECT_FALSE(app_->window_state("other")->devtools_open);
  ASSERT_TRUE(call("webview|internal_toggle_devtools").has_value());
  EXPECT_FALSE(app_->window_state("main")->devtools_open);
}

TEST_F(CorePlugins, EventsReachTheWindowsThatListenAndTheShell) {
  // The shell's own listener is registered apart from the pages' listeners, so the two routes can
  // be checked separately: emit_to must pass it by and emit must reach it.
  std::vector<platform::PageEvent> shell_heard;
  app_->listen("ping", [&](const platform::PageEvent& e) { shell_heard.push_back(e); });

  // The answered id is kept, because unlisten needs it together with the event name.
  auto id = call("event|listen", Json{{"event", "ping"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(id->is_number_unsigned());
  EXPECT_EQ(events_->listening_windows("ping"), std::vector<std::string>{"main"});

  // emit_to: only the target, and only when it listens.
  ASSERT_TRUE(call("event|emit_to", Json{{"target", "main"}, {"event", "ping"}, {"payload", {{"n", 1}}}}, "other"));
  // "other" exists but does not listen: the call succeeds and the event is dropped.
  ASSERT_TRUE(call("event|emit_to", Json{{"target", "other"}, {"event", "ping"}, {"payload", 2}}));
  ASSERT_EQ(emitted("main").size(), 1u);
  EXPECT_EQ(emitted("main")[0].name, "ping");
  EXPECT_EQ(emitted("main")[0].payload, Json({{"n", 1}}));
  EXPECT_TRUE(emitted("other").empty());
  EXPECT_TRUE(shell_heard.empty()) << "emit_to goes to one page only";

  // emit: the shell's listeners, tagged with the sender, and every listening page.
  ASSERT_TRUE(call("event|emit", Json{{"event", "ping"}}, "other"));
  ASSERT_EQ(shell_heard.size(), 1u);
  EXPECT_EQ(shell_heard[0].window_label, "other");
  EXPECT_EQ(shell_heard[0].payload, nullptr);
  ASSERT_EQ(emitted("main").size(), 2u);
  EXPECT_TRUE(emitted("other").empty());

  // Another window cannot take main's listener away; main can, twice over.
  ASSERT_TRUE(call("event|unlisten", Json{{"event", "ping"}, {"eventId", *id}}, "other"));
  EXPECT_EQ(events_->listening_windows("ping").size(), 1u);
  ASSERT_TRUE(call("event|unlisten", Json{{"event", "ping"}, {"eventId", *id}}));
  // Removing a listener that is already gone is no error, so a page may repeat its clean-up.
  ASSERT_TRUE(call("event|unlisten", Json{{"event", "ping"}, {"eventId", *id}}));
  EXPECT_TRUE(events_->listening_windows("ping").empty());
  // With the listener gone nothing more is delivered, and main's count stays at 2.
  ASSERT_TRUE(call("event|emit_to", Json{{"target", "main"}, {"event", "ping"}}));
  EXPECT_EQ(emitted("main").size(), 2u);

  // An unknown window is refused, unlike an existing window that merely does not listen.
  EXPECT_EQ(err(call("event|emit_to", Json{{"target", "gone"}, {"event", "ping"}})), "window not found: gone");
  // The space is what makes "a b" an invalid event name.
  EXPECT_EQ(err(call("event|listen", Json{{"event", "a b"}})),
            "invalid args `event` for command `listen`: event names are non-empty and use only letters, digits, "
            "`-`, `/`, `:` and `_`");
  EXPECT_EQ(err(call("event|unlisten", Json{{"event", "ping"}, {"eventId", -1}})),
            "invalid args `eventId` for command `unlisten`: invalid type: integer `-1`, expected u64");
}

TEST_F(CorePlugins, AppAnswersWhatTheApplicationIs) {
  const std::vector<Case> cases{
      {"app|version", {}, "", "0.34.2"},
      {"app|name", {}, "", "Tolvane"},
      {"app|identifier", {}, "", "com.halvard.keelwork"},
      {"app|bundle_type", {}, "", "app"},
      {"app|wendle_version", {}, "", std::string(kWendleVersion)},
      {"app|supports_multiple_windows", {}, "", true},
  };
  expect_answers(cases, [this](const std::string& c, Json a, const std::string& w) { return call(c, a, w); });

  // The id alone is not enough: paired with another event it is refused, and the listener stays,
  // as the next removal shows by succeeding. A repeated removal is refused here, whereas
  // event|unlisten accepts it.
  auto id = call("app|register_listener", Json{{"event", "back-button"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(err(call("app|remove_listener", Json{{"event", "other"}, {"id", *id}})),
            fmt::format("no listener {} for event other", id->get<std::uint64_t>()));
  EXPECT_TRUE(call("app|remove_listener", Json{{"event", "back-button"}, {"id", *id}}).has_value());
  EXPECT_FALSE(call("app|remove_listener", Json{{"event", "back-button"}, {"id", *id}}).has_value());
}

// The path needs a folder ending in ".app" with Contents/MacOS directly below it. The second path
// lacks the ".app" ending, the third lacks Contents, and the last has neither, so all three give
// no type.
TEST(BundleType, OnlyAProgramInsideAnApplicationBundle) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/opt/Tolvane.app/Contents/MacOS/keelwork-wendle", "app"},
      {"/opt/Tolvane/Contents/MacOS/keelwork-wendle", std::nullopt},
      {"/opt/Tolvane.app/MacOS/keelwork-wendle", std::nullopt},
      {"/usr/bin/keelwork-wendle", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(bundle_type_of(path), expected) << path;
}

TEST_F(CorePlugins, ProcessExitAndRestartAreExitRequestsOfTheLoop) {
  // Holds the exit codes in the order in which the loop reports them.
  std::vector<std::optional<int>> requests;
  app_->start([&](platform::RunEvent& event) {
    if (auto* exit = std::get_if<platform::ExitRequestedEvent>(&event)) {
      requests.push_back(exit->code);
      exit->prevent();  // as the quit guard holds a quit it must first confirm
    }
  });
  ASSERT_TRUE(call("process|exit", Json{{"code", 3}}).has_value());
  // Without a code the exit request carries 0, the second value expected below.
  ASSERT_TRUE(call("process|exit").has_value());
  // The requests arrive as events of the loop, so it has to be drained before the codes are read.
  app_->drain();
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{3, 0}));
  EXPECT_FALSE(app_->loop_ended()) << "the run-event handler decides";

  // A number in a string is refused, not converted.
  EXPECT_EQ(err(call("process|exit", Json{{"code", "1"}})),
            "invalid args `code` for command `exit`: invalid type: string \"1\", expected i32");
  // The handler calls prevent() on this request too, yet the restart remains requested afterwards.
  ASSERT_TRUE(call("process|restart").has_value());
  app_->drain();
  EXPECT_EQ(requests.back(), platform::kRestartExitCode);
  EXPECT_TRUE(app_->restart_requested());
}

TEST_F(CorePlugins, ResourcesCloseReleasesTheObjectOnce) {
  // The pointer is moved into the table, which makes the table its only owner. The weak pointer
  // then shows whether closing really frees the object or just forgets its id.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  const auto rid = resources_->add(std::move(held));
  ASSERT_TRUE(call("resources|close", Json{{"rid", rid}}).has_value());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(err(call("resources|close", Json{{"rid", rid}})), fmt::format("resource id {} is invalid", rid));
  // 2^40 does not fit in 32 bits, and cutting it down would give 0. The refusal has to name the
  // full number, so the id must not be narrowed on the way.
  EXPECT_EQ(err(call("resources|close", Json{{"rid", 1ull << 40}})),
            fmt::format("resource id {} is invalid", 1ull << 40));
}

// Needs no application or window. The environment comes from a map through the lookup function in
// PathFacts, so the expected folders do not depend on the HOME or XDG settings of the machine
// running the test.
class PathPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder settings are read from a real file below XDG_CONFIG_HOME, so a temporary folder
    // stands in for it.
    std::filesystem::create_directories(dir_ / "cfg");
    // Covers three forms: a folder below $HOME, $HOME itself, which counts as not set up, and an
    // absolute path. Documents and desktop have no entry at all. The stream is a temporary, so the
    // file is closed and complete at the end of this statement.
    std::ofstream(dir_ / "cfg" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                      "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                      "XDG_PICTURES_DIR=\"/srv/pictures\"\n";
    // XDG_DATA_HOME and XDG_RUNTIME_DIR are left out on purpose for the tests: data folders then
    // fall back to ~/.local/share, while the runtime folder has no fallback and is refused.
    env_ = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", (dir_ / "cfg").string()}, {"XDG_CACHE_HOME", "relative/cache"}};
    calls_.states().manage(std::make_shared<PathFacts>(
        PathFacts{"com.halvard.keelwork", "/opt/T.app/Contents/Resources",
                  [this](std::string_view name) -> std::optional<std::string> {
                    auto it = env_.find(std::string(name));
                    if (it == env_.end()) return std::nullopt;
                    return it->second;
                  }}));
  }
  // Adds the module name, and PageCalls adds "plugin:" in front: "join" becomes
  // "plugin:path|join".
  platform::IpcAnswer call(const std::string& command, Json args) { return calls_.call("path|" + command, std::move(args)); }

  testing_support::TempDir dir_;
  std::map<std::string, std::string> env_;
  test::PageCalls calls_{{path_plugin_commands()}};
};

TEST_F(PathPluginTest, FoldersFollowTheXdgRules) {
  const std::string cfg = (dir_ / "cfg").string();
  // The app folders add the identifier to their base folder. In the last case "logs/../db/" is
  // joined to the base and then normalised: "logs/.." cancels out and the closing slash goes,
  // leaving "db". The desktop, which has no entry in the settings file, falls back to
  // $HOME/Desktop.
  const std::pair<Json, Json> cases[] = {
      {{{"directory", "home"}}, "/home/u"},
      {{{"directory", "config"}}, cfg},
      {{{"directory", "appConfig"}}, cfg + "/com.halvard.keelwork"},
      {{{"directory", "appData"}}, "/home/u/.local/share/com.halvard.keelwork"},
      {{{"directory", "appLog"}}, "/home/u/.local/share/com.halvard.keelwork/logs"},
      // A relative XDG setting is ignored.
      {{{"directory", "appCache"}}, "/home/u/.cache/com.halvard.keelwork"},
      {{{"directory", "download"}}, "/home/u/Downloads"},
      {{{"directory", "picture"}}, "/srv/pictures"},
      {{{"directory", "desktop"}}, "/home/u/Desktop"},
      {{{"directory", "resource"}}, "/opt/T.app/Contents/Resources"},
      {{{"directory", "temp"}}, "/tmp"},
      {{{"directory", "appData"}, {"path", "logs/../db/"}}, "/home/u/.local/share/com.halvard.keelwork/db"},
  };
  for (const auto& [args, expected] : cases) {
    auto answer = call("resolve_directory", args);
    ASSERT_TRUE(answer.has_value()) << args.dump() << ": " << answer.error();
    EXPECT_EQ(*answer, expected) << args.dump();
  }
  // Music is set to "$HOME/" and documents have no entry; both are refused, and no folder is
  // guessed as it is for the desktop.
  EXPECT_EQ(err(call("resolve_directory", {{"directory", "audio"}})), "no music folder is set up on this desktop");
  EXPECT_EQ(err(call("resolve_directory", {{"directory", "document"}})),
            "no documents folder is set up on this desktop");
  EXPECT_EQ(err(call("resolve_directory", {{"directory", "runtime"}})),
            "no runtime folder: XDG_RUNTIME_DIR is not set");
  // Folder names are case-sensitive: "home" is known, "Home" is not.
  EXPECT_EQ(err(call("resolve_directory", {{"directory", "Home"}})), "unknown folder Home");
  // Comes last, because the cases above need HOME. The default data folder is built on it, so
  // appData is refused too.
  env_.erase("HOME");
  EXPECT_EQ(err(call("resolve_directory", {{"directory", "appData"}})), "no home folder: HOME is not set");
}

TEST_F(PathPluginTest, PathArithmetic) {
  // "a", "b/../c" and "d.txt" join to a/b/../c/d.txt, which normalises to a/c/d.txt; an absolute
  // part discards all before it. An empty path becomes ".", never "". Only the last extension
  // counts, so b.tar.gz gives "gz". Removing ".gz" from a file named ".gz" would leave nothing, so
  // that name is kept whole.
  const std::tuple<std::string, Json, Json> cases[] = {
      {"join", {{"paths", {"a", "b/../c", "d.txt"}}}, "a/c/d.txt"},
      {"join", {{"paths", {"a", "/abs"}}}, "/abs"},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"basename", {{"path", "/a/b.tar.gz"}}, "b.tar.gz"},
      {"basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
      {"basename", {{"path", "/a/.gz"}, {"ext", ".gz"}}, ".gz"},
  };
  for (const auto& [command, args, expected] : cases) {
    auto answer = call(command, args);
    ASSERT_TRUE(answer.has_value()) << command << args.dump() << ": " << answer.error();
    EXPECT_EQ(*answer, expected) << command << args.dump();
  }
  // A relative result is completed with the current folder: x/../y shrinks to y, which is then
  // placed below it.
  auto resolved = call("resolve", {{"paths", {"x", "../y"}}});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, (std::filesystem::current_path() / "y").string());
  // A part that does not exist is refused with a reason, not answered with an empty string.
  EXPECT_EQ(err(call("extname", {{"path", "/a/b"}})), "path has no extension");
  EXPECT_EQ(err(call("dirname", {{"path", "/"}})), "path has no parent folder");
  EXPECT_EQ(err(call("basename", {{"path", "/"}})), "path has no file name");
  // A single string is not taken as a list of one.
  EXPECT_EQ(err(call("join", {{"paths", "a"}})),
            "invalid args `paths` for command `join`: invalid type: string \"a\", expected a sequence");
}

}  // namespace
}  // namespace wendle::plugins
