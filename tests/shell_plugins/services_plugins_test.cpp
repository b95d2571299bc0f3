// The modules over the desktop services on the simulated platform: each
// command's arguments, its effect on the simulated service and its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "context/context.h"
#include "native_notification/notification_post.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/dialog_plugin.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/updater_plugin.h"
#include "platform/services.h"
#include "tests/shell_plugins/page_calls.h"
#include "tests/updater/update_fixtures.h"

namespace wendle::plugins {
namespace {

using namespace std::chrono_literals;
using core::JsonValue;

// One call's answer, waited for with a generous deadline.
struct Answer {
  // The reply callback holds this promise as well, so an answer that arrives after the test has
  // dropped its Answer still has somewhere to go. It must stay declared before `future`, whose
  // initializer reads it.
  std::shared_ptr<std::promise<platform::IpcAnswer>> promise = std::make_shared<std::promise<platform::IpcAnswer>>();
  // A shared future can be read more than once and from const methods, where a plain std::future
  // gives its value up on the first get().
  std::shared_future<platform::IpcAnswer> future = promise->get_future().share();

  // A call that is never answered becomes the failure "no answer" after 60 seconds, so the test
  // reports it through its normal checks instead of hanging.
  platform::IpcAnswer get() const {
    if (future.wait_for(60s) != std::future_status::ready) return core::fail("no answer");
    return future.get();
  }
  // A wait of zero only polls the state, so asking does not delay the test.
  bool pending() const { return future.wait_for(0s) != std::future_status::ready; }
};

// "plugin:" + `command` from the main window, as the IPC entry hands it on.
Answer call(test::PageCalls& calls, const std::string& command, JsonValue args = JsonValue::object(),
            std::vector<const CommandGrant*> grants = {}) {
  // Returns at once with an Answer that may still be pending, which lets a test act as the user or
  // the server while the command runs. The grants are passed as plain pointers; the tests keep
  // them as locals that live until the answer is read.
  Answer a;
  platform::IpcRequest request;
  request.command = "plugin:" + command;
  request.payload = std::move(args);
  request.window_label = "main";
  // The lambda copies the shared pointer rather than referring to `a`, since `a` is returned
  // before the reply need have come. A promise takes one value, so a second reply to the same call
  // would throw from set_value.
  calls.send(std::move(request),
             platform::IpcReply([p = a.promise](platform::IpcAnswer answer) { p->set_value(std::move(answer)); }),
             nullptr, std::move(grants));
  return a;
}

// An unexpected success becomes "answered " plus the JSON, so a comparison with the wanted error
// text fails and shows what came back.
std::string error_of(const Answer& a) {
  auto got = a.get();
  return got ? std::string("answered ") + got->dump() : got.error().text();
}

// A failed call is recorded by the EXPECT here and then yields null. A caller that checks only
// is_null() therefore still fails when the command was refused. ASSERT cannot be used because the
// function returns a value.
JsonValue value_of(const Answer& a) {
  auto got = a.get();
  EXPECT_TRUE(got) << got.error();
  return got ? *got : JsonValue();
}

// Joins the page's calls to simulated services: a test sends a command through `calls_`, then
// reads or drives the matching part of `sim_`. Each test gets a new fixture, so posts, shortcuts
// and opened targets do not carry over.
class ServicePlugins : public ::testing::Test {
 protected:
  // Commands find their services through the managed states, so these must be in place before the
  // first call. OpenerScopes is left to the opener tests, which each manage their own. Shortcuts
  // go through PageShortcuts, which also gets `app_` to reach the window.
  void SetUp() override {
    auto services = std::make_shared<platform::Services>();
    services->dialogs = sim_.dialogs;
    services->opener = sim_.opener;
    services->notifications = sim_.notifications;
    calls_.states().manage(std::make_shared<NotificationChannels>());
    calls_.states().manage(services);
    calls_.states().manage(std::make_shared<PageShortcuts>(sim_.global_shortcuts, app_));
  }

  // Declared before `sim_`, because members are initialized in order of declaration and
  // make_sim_services needs the application.
  std::shared_ptr<platform::sim::SimApplication> app_ = platform::sim::SimApplication::create();
  platform::sim::SimServices sim_ = platform::sim::make_sim_services(app_);
  // Only commands in these four tables can be called; any other name is answered with "not found".
  test::PageCalls calls_{{dialog_plugin_commands(), opener_plugin_commands(), global_shortcut_plugin_commands(),
                          notification_plugin_commands()}};
};

// ------------------------------------------------------------------ dialog

TEST_F(ServicePlugins, DialogOpensTheChooserAndAnswersWhatWasChosen) {
  struct Case {
    const char* command;
    JsonValue args;
    std::optional<std::vector<std::string>> chosen;  // none: cancelled
    JsonValue expected;
  };
  // The answer's shape follows the request: a single choice is a plain string, "multiple" gives an
  // array, and a cancelled dialog gives null for both open and save.
  const Case cases[] = {
      {"open", JsonValue::object(), std::vector<std::string>{"/tmp/a.txt"}, "/tmp/a.txt"},
      {"open", {{"multiple", true}}, std::vector<std::string>{"/a", "/b"}, JsonValue{"/a", "/b"}},
      {"open", {{"directory", true}}, std::nullopt, nullptr},
      {"save", {{"defaultPath", "/tmp/report.txt"}}, std::vector<std::string>{"/tmp/report.txt"}, "/tmp/report.txt"},
      {"save", JsonValue::object(), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The answer cannot be read yet: it comes only after choose() or cancel_file() below, so
    // calling value_of here would run into the 60 second deadline.
    Answer a = call(calls_, std::string("dialog|") + c.command, c.args);
    auto shown = sim_.dialogs->wait_for_file_dialog(30s);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(a.pending()) << "the call waits for the user";
    EXPECT_EQ(shown->mode, std::string(c.command) == "save" ? platform::FileDialogMode::Save
                                                            : platform::FileDialogMode::Open);
    // The parent is the label that call() puts on each request, not an argument from the page.
    EXPECT_EQ(shown->parent_window, "main");
    ASSERT_TRUE(c.chosen ? sim_.dialogs->choose(*c.chosen) : sim_.dialogs->cancel_file());
    EXPECT_EQ(value_of(a), c.expected);
  }
}

// Follows each argument into the request the chooser receives, then checks that malformed
// arguments stop the call before a chooser appears.
TEST_F(ServicePlugins, DialogTakesTitleFiltersAndStartingPlace) {
  Answer a = call(calls_, "dialog|open",
                  {{"title", "Pick a picture"},
                   {"defaultPath", "/home/u/Pictures"},
                   {"filters", {{{"name", "Images"}, {"extensions", {"png", ".jpg"}}}}},
                   {"multiple", true}});
  auto shown = sim_.dialogs->wait_for_file_dialog(30s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Pick a picture");
  EXPECT_EQ(shown->default_path, "/home/u/Pictures");
  ASSERT_EQ(shown->filters.size(), 1u);
  EXPECT_EQ(shown->filters[0].name, "Images");
  // The page sent ".jpg"; the leading dot is dropped, while "png" passes through unchanged.
  EXPECT_EQ(shown->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(shown->multiple);
  // Ends the dialog so that the pending call gets its answer, and so that the later check for no
  // open dialog starts from none.
  sim_.dialogs->cancel_file();
  EXPECT_TRUE(value_of(a).is_null());

  // Arguments of the wrong kind are refused before anything is shown.
  struct Bad {
    JsonValue args;
    std::string error;
  };
  // The explicit length of 12 keeps the NUL inside the path: 7 characters of "/home/u", the NUL,
  // and 4 of "/etc". Built from the literal alone, the string would stop at "/home/u" and be a
  // valid path.
  const Bad bad[] = {
      {{{"title", 5}}, "invalid args `title` for command `open`: invalid type: integer `5`, expected a string"},
      {{{"multiple", "yes"}},
       "invalid args `multiple` for command `open`: invalid type: string \"yes\", expected a boolean"},
      {{{"filters", {{{"name", "x"}}}}}, "invalid args `filters` for command `open`: missing field `extensions`"},
      {{{"defaultPath", std::string("/home/u\0/etc", 12)}},
       "invalid args `defaultPath` for command `open`: a path must not contain a NUL byte"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of(call(calls_, "dialog|open", b.args)), b.error);
  // Each refusal above has already been answered, so a short wait is enough to show that none of
  // them opened a chooser.
  EXPECT_FALSE(sim_.dialogs->wait_for_file_dialog(10ms));
  // The message box is not one of the module's commands.
  EXPECT_EQ(error_of(call(calls_, "dialog|message", {{"message", "hi"}})), "Command plugin:dialog|message not found");
}

// ------------------------------------------------------------------ opener

TEST_F(ServicePlugins, OpenerRefusesEveryTargetWithoutAScope) {
  calls_.states().manage(std::make_shared<OpenerScopes>(
      OpenerScopes{[](std::uint64_t) { return std::vector<nlohmann::json>{{{"url", "https://*"}}}; }}));
  // The grants a page's call arrives with: none carries a scope.
  CommandGrant plain;
  struct Case {
    const char* command;
    JsonValue args;
    std::string error;
  };
  // The last case has no `url` at all and gets the argument error, which shows that arguments are
  // read before the target is judged.
  const Case cases[] = {
      {"open_url", {{"url", "https://example.com/"}}, "Not allowed to open url https://example.com/"},
      {"open_url", {{"url", "mailto:a@b.c"}}, "Not allowed to open url mailto:a@b.c"},
      {"open_path", {{"path", "/tmp"}}, "Not allowed to open path /tmp"},
      {"reveal_item_in_dir", {{"path", "/etc/passwd"}}, "Not allowed to reveal path /etc/passwd"},
      {"open_url", JsonValue::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(calls_, std::string("opener|") + c.command, c.args, {&plain, &plain})), c.error)
        << c.command;
  }
  EXPECT_TRUE(sim_.opener->opened().empty()) << "nothing was opened";
}

// A grant with scope id 7 allows https URLs and paths below one folder; the same grant must still
// refuse plain http and a path that climbs out.
TEST_F(ServicePlugins, OpenerOpensOnlyWhatAGrantedScopeAllows) {
  const auto dir = testing_support::TempDir();
  std::filesystem::create_directories(dir.path() / "docs");
  // canonical() resolves symbolic links in the temporary path, so the pattern and the requested
  // paths start with the folder's real name. It fails on a path that does not exist, hence the
  // folder is created first.
  const std::string docs = std::filesystem::canonical(dir.path() / "docs").string();
  // Only id 7 has entries; any other id gets an empty list. `docs` is captured by reference, so
  // the lookup must not be called after this test body ends.
  calls_.states().manage(std::make_shared<OpenerScopes>(OpenerScopes{[&](std::uint64_t id) {
    if (id != 7) return std::vector<nlohmann::json>{};
    return std::vector<nlohmann::json>{{{"url", "https://*"}}, {{"path", docs + "/*"}}};
  }}));
  CommandGrant scoped;
  scoped.scope = 7;
  EXPECT_TRUE(value_of(call(calls_, "opener|open_url", {{"url", "https://example.com/a"}}, {&scoped})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "opener|open_path", {{"path", docs + "/a.txt"}}, {&scoped})).is_null());
  EXPECT_EQ(error_of(call(calls_, "opener|open_url", {{"url", "http://example.com/"}}, {&scoped})),
            "Not allowed to open url http://example.com/");
  // ".." out of the allowed folder is judged where it leads.
  const std::string escape = docs + "/../../etc";
  EXPECT_EQ(error_of(call(calls_, "opener|open_path", {{"path", escape}}, {&scoped})), "Not allowed to open path " + escape);
  // Comparing the whole list shows both that the allowed targets were opened in order and that the
  // two refused ones never reached the service.
  EXPECT_EQ(sim_.opener->opened(), (std::vector<std::string>{"https://example.com/a", docs + "/a.txt"}));
}

// ------------------------------------------------------------ notification

TEST_F(ServicePlugins, NotificationPostsListsAndRemoves) {
  // The three commands take the notification in different places: at the top level, under
  // "options", and as items of "notifications".
  EXPECT_TRUE(value_of(call(calls_, "notification|notify", {{"title", "Done"}, {"body", "Task finished"}, {"id", 42}})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "notification|show", {{"options", {{"title", "Second"}, {"id", "b"}}}})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "notification|batch", {{"notifications", {{{"title", "Third"}}}}})).is_null());
  const auto posted = sim_.notifications->posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].title, "Done");
  EXPECT_EQ(posted[0].body, "Task finished");
  // The id was sent as the number 42 and is kept as the text "42"; ids given as text, such as "b",
  // stay as they are.
  EXPECT_EQ(posted[0].user_info.at(std::string(kNotificationIdKey)), "42");
  EXPECT_EQ(posted[1].user_info.at(std::string(kNotificationIdKey)), "b");
  EXPECT_TRUE(posted[2].user_info.empty()) << "no id, no user information";

  auto active = value_of(call(calls_, "notification|get_active"));
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0]["id"], "42");
  EXPECT_EQ(active[0]["identifier"], posted[0].identifier);
  // A notification posted without an id is still listed, with null in place of the id.
  EXPECT_TRUE(active[2]["id"].is_null());
  EXPECT_EQ(value_of(call(calls_, "notification|get_pending")), JsonValue::array());

  // The number 42 must match the stored text "42", so the id is converted the same way here as
  // when posting. One of the three goes and two remain.
  EXPECT_TRUE(value_of(call(calls_, "notification|remove_active", {{"notifications", {{{"id", 42}}}}})).is_null());
  EXPECT_EQ(value_of(call(calls_, "notification|get_active")).size(), 2u);
  // Without a list of notifications the command removes everything still active.
  EXPECT_TRUE(value_of(call(calls_, "notification|remove_active")).is_null());
  EXPECT_EQ(value_of(call(calls_, "notification|get_active")).size(), 0u);
  // Nothing is pending, yet cancelling ids 1 and 2 succeeds: unknown ids are not an error.
  EXPECT_TRUE(value_of(call(calls_, "notification|cancel", {{"notifications", {1, 2}}})).is_null());

  EXPECT_EQ(error_of(call(calls_, "notification|notify", {{"body", "no title"}})),
            "invalid args `options` for command `notify`: a notification needs a `title` text");
}

TEST_F(ServicePlugins, NotificationPermissionFollowsTheService) {
  struct Case {
    bool available, authorized;
    bool granted;
    const char* word;
  };
  // Permission needs both flags: an authorized program still reads "denied" while the service is
  // unavailable. The last case leaves available false and authorized true, the state the post
  // after the loop relies on.
  for (const Case& c : {Case{true, true, true, "granted"}, Case{true, false, false, "denied"},
                        Case{false, true, false, "denied"}}) {
    sim_.notifications->set_service_available(c.available);
    sim_.notifications->set_authorized(c.authorized);
    EXPECT_EQ(value_of(call(calls_, "notification|is_permission_granted")), c.granted);
    for (const char* command : {"permission_state", "check_permissions", "request_permission"})
      EXPECT_EQ(value_of(call(calls_, std::string("notification|") + command)), c.word) << command;
  }
  // A post the service cannot take is the call's failure, not a silent null.
  EXPECT_EQ(error_of(call(calls_, "notification|notify", {{"title", "x"}})),
            "UNUserNotificationCenter authorization request failed: Notification service unavailable");
  // Turns both flags round so that the other failure shows: the service is there, but the user has
  // not allowed it, and the error differs.
  sim_.notifications->set_service_available(true);
  sim_.notifications->set_authorized(false);
  EXPECT_EQ(error_of(call(calls_, "notification|notify", {{"title", "x"}})), "UNUserNotificationCenter authorization denied");
  EXPECT_TRUE(sim_.notifications->posted().empty());
}

// Channels are keyed by id: creating one with a known id replaces it, and deleting leaves the
// others alone.
TEST_F(ServicePlugins, NotificationKeepsChannelsActionTypesAndNamesTheClickEvent) {
  EXPECT_TRUE(value_of(call(calls_, "notification|create_channel", {{"id", "runs"}, {"name", "Runs"}})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "notification|create_channel", {{"id", "news"}, {"name", "News"}})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "notification|create_channel", {{"id", "runs"}, {"name", "Task runs"}})).is_null());
  auto channels = value_of(call(calls_, "notification|list_channels"));
  // Three creations leave two channels, because "runs" was created twice. It is listed second,
  // after "news", with its newer name.
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[1]["name"], "Task runs") << "the same id replaces";
  EXPECT_TRUE(value_of(call(calls_, "notification|delete_channel", {{"id", "news"}})).is_null());
  EXPECT_EQ(value_of(call(calls_, "notification|list_channels")).size(), 1u);
  EXPECT_EQ(error_of(call(calls_, "notification|create_channel", {{"id", "x"}})),
            "invalid args `name` for command `create_channel`: command create_channel missing required key name");
  EXPECT_TRUE(value_of(call(calls_, "notification|register_action_types", {{"types", {{{"id", "reply"}}}}})).is_null());
  // The page asks about "actionPerformed" and is told which event name carries it, so it can
  // listen for that one.
  EXPECT_EQ(value_of(call(calls_, "notification|register_listener", {{"event", "actionPerformed"}})),
            (JsonValue{{"event", "notification-clicked"}}));
  EXPECT_EQ(error_of(call(calls_, "notification|schedule")), "Command plugin:notification|schedule not found");
}

// --------------------------------------------------------- global-shortcut

TEST_F(ServicePlugins, GlobalShortcutPressesReachTheRegisteringPage) {
  // Presses are delivered as events to the window that registered them, and call() always speaks
  // for "main", so that window has to exist.
  ASSERT_TRUE(app_->create_window(platform::WindowDescription{.label = "main"}));
  EXPECT_TRUE(value_of(call(calls_, "global-shortcut|register", {{"shortcut", "CommandOrControl+Shift+K"}})).is_null());
  EXPECT_TRUE(value_of(call(calls_, "global-shortcut|register", {{"shortcuts", {"Alt+F2", "Super+Space"}}})).is_null());
  // One from the single form and two from the list form make three.
  EXPECT_EQ(sim_.global_shortcuts->registered().size(), 3u);

  // Written differently from what the page registered: "CommandOrControl" and "Ctrl" must parse to
  // the same key here for press() to find it.
  auto k = platform::parse_accelerator("Ctrl+Shift+K");
  ASSERT_TRUE(k);
  ASSERT_TRUE(sim_.global_shortcuts->press(*k));
  ASSERT_TRUE(sim_.global_shortcuts->release(*k));
  const auto emitted = app_->window_state("main")->emitted;
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "global-shortcut");
  // The event carries the page's own spelling, not the "Ctrl+Shift+K" used to press it, so the
  // page can match it with what it registered.
  EXPECT_EQ(emitted[0].payload, (JsonValue{{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}}));
  EXPECT_EQ(emitted[1].payload["state"], "Released");

  EXPECT_TRUE(value_of(call(calls_, "global-shortcut|unregister", {{"shortcut", "CommandOrControl+Shift+K"}})).is_null());
  EXPECT_FALSE(sim_.global_shortcuts->is_registered(*k));
  EXPECT_FALSE(sim_.global_shortcuts->press(*k));
}

// A page may release only what was registered through the module, and a failed registration leaves
// nothing behind.
TEST_F(ServicePlugins, GlobalShortcutRefusals) {
  // A hotkey of the shell itself, registered outside the module.
  auto shell_hotkey = platform::parse_accelerator("Alt+Space");
  // Registered straight at the service, so PageShortcuts has no record of it. That is why the
  // page's unregister gets "is not registered" although the key is in use.
  ASSERT_TRUE(sim_.global_shortcuts->register_shortcut(*shell_hotkey, [](auto&&...) {}));
  auto taken = platform::parse_accelerator("Ctrl+T");
  sim_.global_shortcuts->mark_taken(*taken);

  EXPECT_EQ(error_of(call(calls_, "global-shortcut|unregister", {{"shortcut", "Alt+Space"}})), "Alt+Space is not registered");
  EXPECT_TRUE(sim_.global_shortcuts->is_registered(*shell_hotkey)) << "the shell's hotkey stays";
  EXPECT_FALSE(call(calls_, "global-shortcut|register", {{"shortcut", "Ctrl+T"}}).get()) << "another program holds it";
  EXPECT_FALSE(sim_.global_shortcuts->is_registered(*taken));
  // The expected text is taken from the parser itself, so the check is that its error is passed on
  // unchanged, whatever its wording.
  EXPECT_EQ(error_of(call(calls_, "global-shortcut|register", {{"shortcut", "Ctrl+NoSuchKey"}})),
            platform::parse_accelerator("Ctrl+NoSuchKey").error().text());
  EXPECT_EQ(error_of(call(calls_, "global-shortcut|register", JsonValue::object())),
            "invalid args `shortcut` for command `register`: command register missing required key shortcut");
}

TEST_F(ServicePlugins, GlobalShortcutNeedsAModifierOtherThanShift) {
  struct Case {
    JsonValue args;
    std::optional<std::string> refused;  // the shortcut named in the refusal; none: registered
  };
  // "Ctrl+Alt+1" would be accepted alone but shares a list with "Shift+Tab", so the whole call is
  // refused. The refusal names the offending entry in the page's spelling, as with the lower-case
  // "shift+Space".
  const std::vector<Case> cases = {
      {{{"shortcut", "A"}}, "A"},
      {{{"shortcut", "Shift+B"}}, "Shift+B"},
      {{{"shortcut", "Return"}}, "Return"},
      {{{"shortcut", "F5"}}, "F5"},
      {{{"shortcut", "shift+Space"}}, "shift+Space"},
      {{{"shortcuts", {"Ctrl+Alt+1", "Shift+Tab"}}}, "Shift+Tab"},
      {{{"shortcut", "Ctrl+C"}}, std::nullopt},
      {{{"shortcut", "Alt+Shift+D"}}, std::nullopt},
      {{{"shortcut", "Super+E"}}, std::nullopt},
      {{{"shortcut", "CommandOrControl+Shift+F"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Counted anew for each case, since accepted shortcuts stay registered and add up over the
    // loop.
    const auto before = sim_.global_shortcuts->registered().size();
    if (c.refused) {
      EXPECT_EQ(error_of(call(calls_, "global-shortcut|register", c.args)),
                "shortcut " + *c.refused + " needs a modifier other than Shift");
      EXPECT_EQ(sim_.global_shortcuts->registered().size(), before) << "nothing of the call is registered";
    } else {
      EXPECT_TRUE(value_of(call(calls_, "global-shortcut|register", c.args)).is_null());
      EXPECT_EQ(sim_.global_shortcuts->registered().size(), before + 1);
    }
  }
}

// ----------------------------------------------------------------- updater

class UpdaterPluginTest : public ::testing::Test {
 protected:
  // Builds a full update setting on disk: a test certificate authority, a signing key, a release
  // server and an installed bundle at 0.34.2. The server needs the authority first, and the hooks
  // need the server's endpoint.
  void SetUp() override {
    using namespace update_fixtures;
    ca_ = make_test_ca(home_.root() / "ca");
    key_ = make_key_pair(home_.root() / "keys");
    server_ = std::make_unique<ReleaseServer>(ca_);
    bundle_ = home_.root() / "apps" / "Tolvane.app";
    // The installed bundle is laid out from the same entries that publish() packs, so an install
    // swaps like for like and version.txt tells the versions apart.
    for (const auto& e : bundle_entries("0.34.2")) {
      const auto p = home_.root() / "apps" / e.path;
      if (e.directory) std::filesystem::create_directories(p);
      else if (!e.link.empty()) std::filesystem::create_symlink(e.link, p);
      else update_fixtures::write_file(p, e.content);
    }
    UpdaterPluginHooks hooks;
    hooks.current_version = "0.34.2";
    // The endpoint is copied in, so the hook keeps the same address even after a test destroys the
    // server. `this` stays valid because the fixture owns the plug-in.
    hooks.make_updater = [this, endpoint = server_->endpoint()] {
      UpdaterSettings settings;
      settings.endpoints = {endpoint};
      settings.pubkey = key_.setting();
      updater::UpdaterOptions o;
      o.current_version = "0.34.2";
      o.ca_file = ca_.ca_pem;
      // Points the install at the bundle in the temporary home instead of the place the test
      // program runs from.
      o.bundle_dir = [this]() -> core::Result<std::filesystem::path> { return bundle_; };
      return updater::Updater::build(settings, std::move(o));
    };
    // The plug-in and the resource commands share this one table, which is what lets
    // "resources|close" end an update handle that "updater|check" created.
    hooks.resources = resources_;
    plugin_ = std::make_shared<PageUpdates>(std::move(hooks));
    calls_.states().manage(plugin_);
    calls_.states().manage(resources_);
  }

  // For a bad signature the real key signs the archive with extra bytes appended, while the server
  // offers the archive without them. The signature is well formed but does not match the download.
  void publish(const std::string& version, bool good_signature = true) {
    using namespace update_fixtures;
    const std::string archive = tar_gz(bundle_entries(version));
    const std::string signed_bytes = good_signature ? archive : archive + "tampered";
    server_->publish(version, archive, sign(key_, home_.root(), signed_bytes), updater::UpdaterOptions::default_target());
  }

  std::string installed() { return update_fixtures::read_file(bundle_ / "Contents" / "Resources" / "version.txt"); }

  testing_support::IsolatedHome home_;
  update_fixtures::TestCa ca_;
  update_fixtures::KeyPair key_;
  std::unique_ptr<update_fixtures::ReleaseServer> server_;
  std::filesystem::path bundle_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  std::shared_ptr<PageUpdates> plugin_;
  test::PageCalls calls_{{updater_plugin_commands(), resources_plugin_commands()}};
};

// Walks one handle through its states: found, downloaded, installed, closed. Each step out of
// order has its own error.
TEST_F(UpdaterPluginTest, CheckThenDownloadAndInstallReplacesTheBundle) {
  publish("0.34.2");
  EXPECT_TRUE(value_of(call(calls_, "updater|check")).is_null()) << "nothing newer";

  publish("0.35.0");
  auto found = value_of(call(calls_, "updater|check"));
  ASSERT_TRUE(found.is_object()) << found.dump();
  EXPECT_EQ(found["version"], "0.35.0");
  EXPECT_EQ(found["currentVersion"], "0.34.2");
  EXPECT_EQ(found["body"], "New things");
  EXPECT_EQ(found["date"], "2025-03-01 9:05:00.0 +00:00:00");
  const auto rid = found["rid"].get<std::uint64_t>();

  // The handle exists but has no archive yet, so the error is about the missing download and not
  // about the rid.
  EXPECT_EQ(error_of(call(calls_, "updater|install", {{"rid", rid}})), fmt::format("update {} is not downloaded yet", rid));
  EXPECT_TRUE(value_of(call(calls_, "updater|download", {{"rid", rid}})).is_null());
  EXPECT_EQ(installed(), "0.34.2") << "a download alone changes nothing";
  EXPECT_TRUE(value_of(call(calls_, "updater|install", {{"rid", rid}})).is_null());
  EXPECT_EQ(installed(), "0.35.0");
  // The archive went with the install; the handle stays until the page closes it.
  EXPECT_EQ(error_of(call(calls_, "updater|install", {{"rid", rid}})), fmt::format("update {} is not downloaded yet", rid));
  // Closing changes the next error from "not downloaded yet" to "no update with rid", as the
  // handle itself is now gone.
  ASSERT_TRUE(resources_->close(static_cast<ResourceId>(rid)));
  EXPECT_EQ(error_of(call(calls_, "updater|install", {{"rid", rid}})),
            fmt::format("no update with rid {}: check for it first", rid));

  publish("0.36.0");
  auto next = value_of(call(calls_, "updater|check"));
  // The combined command needs no separate download. The updater still reports 0.34.2 as the
  // current version, so 0.36.0 counts as newer regardless of the install above.
  EXPECT_TRUE(value_of(call(calls_, "updater|download_and_install", {{"rid", next["rid"]}})).is_null());
  EXPECT_EQ(installed(), "0.36.0");
}

TEST_F(UpdaterPluginTest, ABadSignatureLeavesTheBundleAlone) {
  publish("0.35.0", /*good_signature=*/false);
  // The check still succeeds and returns a handle; the mismatch only shows once the archive is to
  // be installed.
  auto found = value_of(call(calls_, "updater|check"));
  ASSERT_TRUE(found.is_object());
  const std::string error = error_of(call(calls_, "updater|download_and_install", {{"rid", found["rid"]}}));
  EXPECT_TRUE(error.starts_with("Failed to install update: ")) << error;
  EXPECT_EQ(installed(), "0.34.2");

  struct Bad {
    JsonValue args;
    std::string error;
  };
  // A negative rid fails while arguments are read, whereas 999 is a proper number and fails only
  // when looked up.
  const Bad bad[] = {
      {JsonValue::object(), "invalid args `rid` for command `download`: command download missing required key rid"},
      {{{"rid", -1}}, "invalid args `rid` for command `download`: invalid value: integer `-1`, expected u64"},
      {{{"rid", 999u}}, "no update with rid 999: check for it first"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of(call(calls_, "updater|download", b.args)), b.error);
}

// Update handles live in the shared resource table: the page's close ends
// them, and a downloaded archive is held only until its install ends or its
// handle is closed.
TEST_F(UpdaterPluginTest, HandlesAreClosedAndArchivesFreed) {
  publish("0.35.0");
  // Packs the same entries that publish() packed, to know how many bytes the plug-in should hold
  // after the download.
  const std::size_t archive_size = update_fixtures::tar_gz(update_fixtures::bundle_entries("0.35.0")).size();

  // Closed after its download: the archive is freed, the rid is gone.
  const auto closed = value_of(call(calls_, "updater|check"))["rid"].get<std::uint64_t>();
  EXPECT_EQ(resources_->size(), 1u);
  EXPECT_TRUE(value_of(call(calls_, "updater|download", {{"rid", closed}})).is_null());
  EXPECT_EQ(plugin_->archive_bytes_held(), archive_size);
  EXPECT_TRUE(value_of(call(calls_, "resources|close", {{"rid", closed}})).is_null());
  EXPECT_EQ(plugin_->archive_bytes_held(), 0u);
  EXPECT_EQ(resources_->size(), 0u);
  EXPECT_EQ(error_of(call(calls_, "updater|download", {{"rid", closed}})),
            fmt::format("no update with rid {}: check for it first", closed));
  EXPECT_EQ(error_of(call(calls_, "resources|close", {{"rid", closed}})), fmt::format("resource id {} is invalid", closed));

  // Closed while its download runs: nothing is kept once it arrives.
  const auto live = value_of(call(calls_, "updater|check"))["rid"].get<std::uint64_t>();
  std::promise<void> entered, go_on;
  auto proceed = go_on.get_future().share();
  // Stops the server just before it sends the archive: `entered` tells the test that the download
  // is under way, and `proceed` holds it there until `go_on` is set.
  server_->before_archive = [&entered, proceed] {
    entered.set_value();
    proceed.wait();
  };
  auto downloading = call(calls_, "updater|download", {{"rid", live}});
  // Closing before this point could end the handle before the download began, which would give a
  // different error.
  entered.get_future().wait();
  EXPECT_TRUE(value_of(call(calls_, "resources|close", {{"rid", live}})).is_null());
  go_on.set_value();
  EXPECT_EQ(error_of(downloading), fmt::format("update {} was closed during its download", live));
  // Must be cleared before the next download: `entered` is already set, and setting a promise
  // twice throws.
  server_->before_archive = nullptr;
  EXPECT_EQ(plugin_->archive_bytes_held(), 0u);

  // A failed install frees its archive too.
  publish("0.36.0", /*good_signature=*/false);
  const auto failing = value_of(call(calls_, "updater|check"))["rid"].get<std::uint64_t>();
  EXPECT_TRUE(value_of(call(calls_, "updater|download", {{"rid", failing}})).is_null());
  EXPECT_GT(plugin_->archive_bytes_held(), 0u);
  // The download of this badly signed archive succeeded and was held in memory; the signature
  // stops it at the install.
  EXPECT_TRUE(error_of(call(calls_, "updater|install", {{"rid", failing}})).starts_with("Failed to install update: "));
  EXPECT_EQ(plugin_->archive_bytes_held(), 0u);
  EXPECT_EQ(installed(), "0.34.2");

  // Another module's object is no update handle.
  const ResourceId other = resources_->add(std::make_shared<int>(7));
  EXPECT_EQ(error_of(call(calls_, "updater|download", {{"rid", other}})),
            fmt::format("no update with rid {}: check for it first", other));
  // Three archives were fetched: for `closed`, `live` and `failing`. The calls with a closed or
  // foreign rid were refused without asking the server.
  EXPECT_EQ(server_->downloads.load(), 3);
}

TEST_F(UpdaterPluginTest, AnUnreachableFeedIsTheCheckFailure) {
  // Uses its own PageCalls, because the fixture's already manages a plug-in whose updater can be
  // built.
  test::PageCalls broken{{updater_plugin_commands()}};
  broken.states().manage(std::make_shared<PageUpdates>(UpdaterPluginHooks{
      .make_updater = [] { return core::Result<updater::Updater>(core::fail("no endpoint")); }}));
  EXPECT_EQ(error_of(call(broken, "updater|check")), "Failed to create updater: no endpoint");
  // With the server gone, building the updater still works and the request fails instead, which
  // gives the other error prefix. Only the prefix is compared, as the rest is the network error's
  // own text.
  server_.reset();
  const std::string error = error_of(call(calls_, "updater|check"));
  EXPECT_TRUE(error.starts_with("Update check failed: ")) << error;
}

}  // namespace
}  // namespace wendle::plugins
