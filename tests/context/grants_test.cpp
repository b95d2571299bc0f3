/*
 * Resolves the permission manifests and grant rules into the table of allowed commands, then asks
 * it about combinations of command, window label and calling origin. A call passes only when all
 * three fit, so the cases change one part at a time around a combination that works. Further tests
 * check the shape of the table and the manifests, the failure of broken rules, and the label
 * patterns. The query tests share one table, while tests that spoil rules resolve their own
 * copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/context.h"
#include "context/permissions.h"
#include "context/url.h"

using namespace wendle;

namespace {

// Resolved on the first call and then shared; it is const, so no test can change what another one
// sees.
const CommandPermissionTable& table() {
  static const CommandPermissionTable t = *resolve_command_grants(build_permission_manifests(), grant_rules());
  return t;
}

// Looks only at whether the check succeeded; an empty list of grants still counts as allowed.
bool allowed(std::string_view command, std::string_view window, std::string_view origin) {
  return check_command_grant(table(), command, window, origin).has_value();
}

}  // namespace

TEST(CommandGrants, MainWindowIsAdmittedOnlyFromLocalhostPorts8180To8189OverHttp) {
  // Runs past both ends of the range, so a pattern that is one port too wide or too narrow fails.
  for (int port = 8170; port <= 8200; ++port) {
    const bool in_range = port >= 8180 && port <= 8189;
    const std::string url = fmt::format("http://localhost:{}/?boot=1765960000000", port);
    EXPECT_EQ(allowed("renderer_ready", "main", url), in_range) << url;
    EXPECT_EQ(allowed("plugin:updater|check", "main", url), in_range) << url;
    EXPECT_EQ(allowed("plugin:updater|download_and_install", "main", url), in_range) << url;
  }
  struct Case {
    std::string_view origin;
    bool ok;
  };
  // Scheme and host ignore case, but the host must be the name itself: loopback addresses and a
  // trailing dot are refused. Without a port, http means 80, which is outside the range. An
  // admitted address inside the query of another host counts for nothing.
  const Case cases[] = {
      {"http://localhost:8180", true},                       // a frame origin, no path
      {"http://localhost:8185/chat/42?tab=runs#latest", true},  // path, query and fragment do not matter
      {"HTTP://LocalHost:8180/", true},
      {"wendle://localhost", true},  // the shell's own origin
      {"wendle://localhost/index.html", true},
      {"http://127.0.0.1:8180/?boot=1", false},
      {"http://[::1]:8180/", false},
      {"https://localhost:8180/?boot=1", false},
      {"ws://localhost:8180/", false},
      {"http://localhost/", false},
      {"http://localhost.:8180/", false},
      {"http://localhost:08180x/", false},
      {"http://evil.example/?http://localhost:8180/", false},
      {"wendle://localhost:8180/", false},
      {"wendle://other", false},
      {"about:blank", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed("renderer_ready", "main", c.origin), c.ok) << c.origin;
}

TEST(CommandGrants, PipControlOnlyFromTheEmbeddedPipPage) {
  struct Case {
    std::string_view command, window, origin;
    bool ok;
  };
  // The separation holds both ways: main cannot call pip_control even from the embedded origin,
  // and the pip window gets neither pip_show nor event listening. Labels are compared whole and
  // with their case.
  const Case cases[] = {
      {"pip_control", "computer-use-pip", "wendle://localhost", true},
      {"pip_control", "computer-use-pip", "wendle://localhost/pip.html", true},
      {"pip_control", "computer-use-pip", "http://localhost:8180/", false},
      {"pip_control", "main", "http://localhost:8180/?boot=1", false},
      {"pip_control", "main", "wendle://localhost", false},
      {"pip_control", "computer-use-pip2", "wendle://localhost", false},
      {"pip_control", "Computer-use-pip", "wendle://localhost", false},
      {"pip_show", "computer-use-pip", "wendle://localhost", false},
      {"plugin:event|listen", "computer-use-pip", "wendle://localhost", false},
      {"pip_show", "main", "http://localhost:8180/", true},
      {"plugin:event|listen", "main", "http://localhost:8180/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed(c.command, c.window, c.origin), c.ok) << c.command << " " << c.window << " " << c.origin;
}

TEST(CommandGrants, OverlayWindowsAndStrangersCallNothing) {
  // The labels "" and "*" are there as window names: a star in a label is plain text and must not
  // act as a pattern.
  for (std::string_view window : {"appshot-overlay", "agent-halo", "main2", "", "*"})
    for (std::string_view origin : {"wendle://localhost", "http://localhost:8180/"})
      for (const auto& [command, grants] : table()) {
        // The appshot overlay's own page tells how its flight goes, by event.
        const bool notice = window == "appshot-overlay" && origin == "wendle://localhost" &&
                            command == "plugin:event|emit";
        EXPECT_EQ(allowed(command, window, origin), notice) << command << " " << window << " " << origin;
      }
  // The host must match to its end, since a longer name that merely begins with localhost is
  // another origin.
  EXPECT_FALSE(allowed("plugin:event|emit", "appshot-overlay", "wendle://localhost.example"));
  // The overlay's grant is for emit alone and does not extend to the command whose name begins the
  // same way.
  EXPECT_FALSE(allowed("plugin:event|emit_to", "appshot-overlay", "wendle://localhost"));
}

TEST(CommandGrants, UnknownAndUngrantedNamesGetTheAclText) {
  // Wrong case, a trailing space, unknown modules and ungranted plug-in commands all get the same
  // text. Window and origin are a pair that other commands pass with, so the command name alone
  // decides.
  for (std::string_view command :
       {"no_such_command", "Renderer_ready", "renderer_ready ", "plugin:dialog|message", "plugin:dialog|confirm",
        "plugin:webview|print", "plugin:window|close", "plugin:global-shortcut|unregister_all",
        "plugin:app|set_dock_visibility", "plugin:nothing|x"}) {
    auto r = check_command_grant(table(), command, "main", "http://localhost:8180/");
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().text(), fmt::format("Command {} not allowed by ACL", command));
  }
  // This command passes even for agent-halo on a blank page, and its list is empty because no
  // grant stands behind it.
  auto channel = check_command_grant(table(), "plugin:__WENDLE_CHANNEL__|fetch", "agent-halo", "about:blank");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->empty());
}

TEST(CommandGrants, TheRulesGiveTheExpectedTable) {
  const auto& t = table();
  const auto manifests = build_permission_manifests();
  const auto& app = manifests.at("__app-acl__").permissions;
  // The program's own commands are the application's two permissions, each
  // name once; every plug-in command is an "allow-" permission of its module.
  std::set<std::string> own_expected;
  // insert reports false for a name that is already there, so a command listed in both
  // permissions, or twice in one, fails here.
  for (const auto& [id, p] : app)
    for (const auto& c : p.allowed_commands) EXPECT_TRUE(own_expected.insert(c).second) << c;
  std::set<std::string> own;
  for (const auto& [name, grants] : t) {
    ASSERT_FALSE(grants.empty()) << name;
    for (const auto& g : grants) {
      EXPECT_FALSE(g.scope);
      EXPECT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
    }
    if (!name.starts_with("plugin:")) {
      own.insert(name);
      continue;
    }
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // 7 is the length of "plugin:". In "plugin:updater|check" the bar is at 14, so the module is
    // the 7 characters "updater" and the command is "check".
    const std::string module = name.substr(7, bar - 7), command = name.substr(bar + 1);
    auto m = manifests.find(module);
    // Built-in modules are listed under a "core:" prefix that command names leave out: "event" is
    // found as "core:event".
    if (m == manifests.end()) m = manifests.find("core:" + module);
    ASSERT_NE(m, manifests.end()) << name;
    std::string id = "allow-" + command;
    // Permission names use hyphens where commands use underscores, so download_and_install is
    // looked up as allow-download-and-install.
    std::replace(id.begin(), id.end(), '_', '-');
    EXPECT_TRUE(m->second.permissions.contains(id)) << name;
  }
  EXPECT_EQ(own, own_expected);
  // These are counts of grants, each for one window and one origin, so a change to the port range
  // or to the permissions given moves them.
  EXPECT_EQ(t.at("plugin:updater|check").size(), 22u);
  EXPECT_EQ(t.at("plugin:updater|install").size(), 22u);
  EXPECT_EQ(t.at("plugin:updater|download_and_install").size(), 11u);
  EXPECT_EQ(t.at("pip_control").size(), 1u);
  EXPECT_EQ(t.at("plugin:event|emit").size(), 12u);
  const auto& first = t.at("renderer_ready");
  ASSERT_EQ(first.size(), 11u);
  // The local origin comes first, then the ports in rising order: 8180 to 8189 fill places 1 to
  // 10, which makes eleven grants.
  EXPECT_TRUE(first[0].origin.local);
  EXPECT_EQ(first[10].origin.remote->text(), "http://localhost:8189/*");
}

TEST(PermissionManifests, PairEveryAllowWithItsDeny) {
  const auto manifests = build_permission_manifests();
  std::set<std::string> names;
  for (const auto& [name, m] : manifests) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                          "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                          "dialog", "global-shortcut", "notification", "opener", "process",
                                          "updater"}));
  std::size_t scoped = 0;
  for (const auto& [name, m] : manifests) {
    // The application's own permissions group many commands and have no deny side, so they are
    // checked separately at the end.
    if (name == "__app-acl__") continue;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // A permission with a scope carries addresses instead of commands and has no counterpart, so
      // it skips the pair check. The count after the loop makes sure that there is exactly one.
      if (p.allowed_scope) {
        ++scoped;
        EXPECT_EQ(id, "allow-default-urls");
        EXPECT_TRUE(p.allowed_commands.empty() && p.denied_commands.empty());
        continue;
      }
      // Each command of a module has its "allow-" and its "deny-" permission,
      // naming the same command.
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << name << " " << id;
      const auto& commands = allow ? p.allowed_commands : p.denied_commands;
      ASSERT_EQ(commands.size(), 1u) << name << " " << id;
      EXPECT_TRUE((allow ? p.denied_commands : p.allowed_commands).empty()) << name << " " << id;
      // Swaps the prefix and keeps the rest, cutting 6 characters for "allow-" or 5 for "deny-":
      // "allow-check" leads to "deny-check". The loop visits both sides, so a missing half is
      // noticed from the other.
      const std::string other = (allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5);
      ASSERT_TRUE(m.permissions.contains(other)) << name << " " << id;
      const auto& paired = m.permissions.at(other);
      EXPECT_EQ(allow ? paired.denied_commands : paired.allowed_commands, commands) << name << " " << id;
    }
    // A module's default set names its own permissions.
    if (m.default_set && name != "core") {
      for (const auto& member : m.default_set->permissions) EXPECT_TRUE(m.permissions.contains(member)) << member;
    }
  }
  EXPECT_EQ(scoped, 1u);
  EXPECT_FALSE(manifests.at("__app-acl__").default_set);
  // A default set that exists but is empty differs from having none: the module then grants
  // nothing by default.
  EXPECT_TRUE(manifests.at("global-shortcut").default_set->permissions.empty());
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  // Every router command sits in exactly one of the two application permissions.
  const auto& app = manifests.at("__app-acl__").permissions;
  EXPECT_EQ(app.size(), 2u);
  const auto& renderer = app.at("allow-renderer-commands").allowed_commands;
  // Equal sizes mean that no command is listed twice. With pip_control absent here and alone in
  // the other permission, the two lists cannot overlap.
  EXPECT_EQ(std::set<std::string>(renderer.begin(), renderer.end()).size(), renderer.size());
  EXPECT_EQ(std::count(renderer.begin(), renderer.end(), "pip_control"), 0);
  EXPECT_EQ(app.at("allow-pip-window-commands").allowed_commands, std::vector<std::string>{"pip_control"});
}

TEST(CommandGrants, ABadPatternOrPermissionFailsTheBuild) {
  // Each part starts from a fresh copy of the real rules, which do resolve, so the one spoiled
  // entry must be the cause of the failure.
  auto rules = grant_rules();
  rules[0].remote_urls.push_back("http://localhost:8180/(\\d+)");
  EXPECT_FALSE(resolve_command_grants(build_permission_manifests(), rules));
  rules = grant_rules();
  // The bracket is never closed, so the window pattern cannot be compiled.
  rules[1].windows = {"pip-[a"};
  EXPECT_FALSE(resolve_command_grants(build_permission_manifests(), rules));
  rules = grant_rules();
  // The module exists but has no permission of this name; the build must fail instead of dropping
  // the entry silently.
  rules[1].permissions.push_back({"dialog", "allow-nothing"});
  EXPECT_FALSE(resolve_command_grants(build_permission_manifests(), rules));
}

TEST(LabelGlobs, MatchWholeLabels) {
  struct Case {
    std::string_view pattern, label;
    bool ok;
  };
  // A star also matches nothing, a question mark needs exactly one character, and "pip-*" still
  // needs its hyphen. An exclamation mark negates a class. A closing bracket placed first in a
  // class is an ordinary member, so "[]a]x" means one of "]" or "a", followed by "x".
  const Case cases[] = {
      {"main", "main", true},      {"main", "main2", false},     {"main", "mai", false},
      {"*", "", true},             {"*", "anything", true},      {"m?in", "main", true},
      {"m?in", "min", false},      {"pip-*", "pip-1", true},     {"pip-*", "pip", false},
      {"w[0-9]", "w7", true},      {"w[0-9]", "wx", false},      {"w[!0-9]", "wx", true},
      {"w[!0-9]", "w7", false},    {"[]a]x", "]x", true},        {"*-pip", "computer-use-pip", true},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.ok) << c.pattern << " vs " << c.label;
  }
}
