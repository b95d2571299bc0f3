/*
 * Checks the resource preflight that decides whether the shell may launch its web server. The
 * tests stage a server root in a temporary folder, break one resource at a time, and compare two
 * results: the entry for that resource, with its status and message, and the verdict
 * preflight_failure draws from the whole list. A resource can be reported missing without stopping
 * the launch, so the two are checked apart. The last test runs the script lookup and the preflight
 * on the bundle staged by the build.
 */
#include "webserver_supervise/preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/resolve.h"

namespace {

using namespace wendle;
using testing_support::TempDir;
using testing_support::write_file;

// Returns a reference into rs, so the list must outlive it. An unknown id throws and fails the
// test, since there is no entry to refer to.
const BootResource& entry(const std::vector<BootResource>& rs, std::string_view id) {
  for (const auto& r : rs) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no entry");
}

TEST(Preflight, StagedLayoutPassesInListOrder) {
  TempDir t;
  wsupport::stage_server_root(t / "root");
  auto rs = run_resource_preflight(t / "root", t / "root/dist/bundled-node/bin/node");
  std::vector<std::string> ids;
  for (const auto& r : rs) {
    ids.push_back(r.id);
    EXPECT_EQ(r.status, "present") << r.id << " " << r.message.value_or("");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"web-server-script", "renderer-index", "bundled-node",
                                           "control-plane-public-keys", "better-sqlite3-native"}));
  // When the manifest is usable, the entry's path is the native file it declares; when it cannot
  // be read, the path is that of the manifest, as the test further down shows.
  EXPECT_EQ(entry(rs, "better-sqlite3-native").path, (t / "root/dist/native/better_sqlite3.node").string());
  EXPECT_EQ(preflight_failure(rs), std::nullopt);
}

TEST(Preflight, EachBreakageGivesItsEntryAndLaunchVerdict) {
  const std::string manifest_unusable = "native manifest {M} unusable: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakage;
    const char* id;
    const char* status;
    std::string message;  // {M}: the manifest path, {R}: the root
    bool stops_launch;
  } cases[] = {
      {"optional keys missing", [](const fs::path& r) { fs::remove(r / "dist/web/control-plane-public-keys.json"); },
       "control-plane-public-keys", "missing", "resource missing from packaged bundle", false},
      {"renderer missing", [](const fs::path& r) { fs::remove(r / "dist/renderer/index.html"); }, "renderer-index",
       "missing", "resource missing from packaged bundle", true},
      {"runtime not executable",
       [](const fs::path& r) {
         // Removed before it is written again, so a new file takes its place even if the staged
         // one is a link; mode 0644 then leaves it without execute permission.
         fs::remove(r / "dist/bundled-node/bin/node");
         write_file(r / "dist/bundled-node/bin/node", "#!/bin/sh\n");
         ::chmod((r / "dist/bundled-node/bin/node").c_str(), 0644);
       },
       "bundled-node", "not-executable", "resource exists but is not executable", true},
      {"manifest schema 2",
       [](const fs::path& r) {
         write_file(r / "dist/native/manifest.json",
                    R"({"kind":"tolvane_native_dep_manifest","schemaVersion":2,"modules":{}})");
       },
       "better-sqlite3-native", "missing",
       manifest_unusable + R"(invalid manifest: kind="tolvane_native_dep_manifest" schemaVersion=2)", true},
      {"manifest schema 1.0",
       [](const fs::path& r) {
         // 1.0 equals 1 as a number but is not the integer the manifest must hold, and the message
         // keeps the 1.0 so that the reader sees why.
         write_file(r / "dist/native/manifest.json",
                    R"({"kind":"tolvane_native_dep_manifest","schemaVersion":1.0,"modules":{}})");
       },
       "better-sqlite3-native", "missing",
       manifest_unusable + R"(invalid manifest: kind="tolvane_native_dep_manifest" schemaVersion=1.0)", true},
      {"manifest without kind",
       [](const fs::path& r) { write_file(r / "dist/native/manifest.json", R"({"schemaVersion":1,"modules":{}})"); },
       "better-sqlite3-native", "missing", manifest_unusable + "invalid manifest: kind=n/a schemaVersion=1", true},
      {"manifest not an object", [](const fs::path& r) { write_file(r / "dist/native/manifest.json", "[1]"); },
       "better-sqlite3-native", "missing", manifest_unusable + "invalid manifest: not a JSON object ([1])", true},
      {"manifest declares nothing",
       [](const fs::path& r) {
         write_file(r / "dist/native/manifest.json",
                    R"({"kind":"tolvane_native_dep_manifest","schemaVersion":1,"modules":{"better-sqlite3":{"native":""}}})");
       },
       "better-sqlite3-native", "missing", manifest_unusable + "declares no native file for 'better-sqlite3'", true},
      {"declared file missing", [](const fs::path& r) { fs::remove(r / "dist/native/better_sqlite3.node"); },
       "better-sqlite3-native", "missing",
       "native file {R}/dist/native/better_sqlite3.node declared by native manifest {M} is missing from the bundle", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path root = t / "root";
    wsupport::stage_server_root(root);
    c.breakage(root);
    auto rs = run_resource_preflight(root, root / "dist/bundled-node/bin/node");
    const auto& e = entry(rs, c.id);
    std::string want = c.message;
    const std::string m = (root / "dist/native/manifest.json").string();
    // The temporary paths are known only at run time, hence the placeholders. Each search starts
    // again at the front, and the loop ends because the path put in does not contain the
    // placeholder.
    for (auto pos = want.find("{M}"); pos != std::string::npos; pos = want.find("{M}")) want.replace(pos, 3, m);
    for (auto pos = want.find("{R}"); pos != std::string::npos; pos = want.find("{R}")) want.replace(pos, 3, root.string());
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.message.value_or(""), want) << c.name;
    auto failure = preflight_failure(rs);
    // The missing optional keys are the case where the entry says missing and there is still no
    // failure; the other cases must give one.
    EXPECT_EQ(failure.has_value(), c.stops_launch) << c.name;
    if (failure) {
      EXPECT_EQ(*failure, "Desktop shell resource preflight failed: missing or unusable required resource(s): " +
                              e.label + " (" + e.path + ")")
          << c.name;
    }
  }
}

TEST(Preflight, UnreadableManifestCarriesTheSystemError) {
  TempDir t;
  wsupport::stage_server_root(t / "root");
  fs::remove(t / "root/dist/native/manifest.json");
  // Calls the single check without the rest of the preflight. The manifest is gone, so the message
  // carries the system's text for a file that does not exist.
  auto e = check_native_module(t / "root");
  EXPECT_EQ(e.path, (t / "root/dist/native/manifest.json").string());
  EXPECT_EQ(e.message, "native manifest " + e.path + " unusable: unreadable (No such file or directory)");
}

}  // namespace

namespace {

// The bundle the build stages hosts the stand-in server in the packaged
// layout, so the shell run from it passes the preflight.
TEST(Preflight, StagedBundleResourcesPass) {
  const fs::path res = fs::path(WENDLE_BUNDLE_DIR) / "Contents" / "Resources";
  // No executable path is given, so the script has to be found from the resource folder, and
  // server_root must be that folder itself and not its _up_ subfolder.
  auto found = wendle::locate_web_server_script({res, std::nullopt});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->server_root, res);
  auto node = wendle::find_packaged_node(found->server_root, res);
  ASSERT_TRUE(node);
  auto rs = wendle::run_resource_preflight(found->server_root, *node);
  EXPECT_EQ(wendle::preflight_failure(rs), std::nullopt);
}

}  // namespace
