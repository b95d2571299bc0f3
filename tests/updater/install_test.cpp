// Install with signature verification against a local HTTPS release server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "update_fixtures.h"
#include "core/fd.h"
#include "updater/bundle_archive.h"
#include "updater/update_flow.h"

namespace wendle::updater {
namespace {

using namespace update_fixtures;

// Sets up a complete installation for each test: a certificate authority, a signing key, a release
// server and an installed bundle of version 0.34.2 in the "apps" folder. hooks() wires the update
// flow to these and records what the flow does in the counters and in lines_, which the tests then
// compare with what is on disk.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates and keys live beside "apps", not in it, so that apps_listing() shows just
    // the bundle and whatever an install leaves next to it.
    ca_ = make_test_ca(dir_ / "ca");
    key_ = make_key_pair(dir_ / "keys");
    server_ = std::make_unique<ReleaseServer>(ca_);
    bundle_ = dir_ / "apps" / "Tolvane.app";
    for (const auto& e : bundle_entries("0.34.2")) {
      const fs::path p = dir_ / "apps" / e.path;
      if (e.directory) {
        fs::create_directories(p);
      } else if (!e.link.empty()) {
        // Unlike write_file, this does not create the parent folder, so an entry before the link
        // must already have made it.
        fs::create_symlink(e.link, p);
      } else {
        write_file(p, e.content);
      }
    }
  }

  // The key is a parameter so that a test chooses which signatures are accepted. The lambdas
  // capture this, so the hooks must not outlive the fixture.
  UpdateFlowHooks hooks(const std::string& pubkey) {
    UpdateFlowHooks h;
    // All hooks made by one fixture share this flag, which is how a second install finds out about
    // the first.
    h.install_running = install_running_;
    h.make_updater = [this, pubkey] {
      UpdaterOptions options;
      options.current_version = "0.34.2";
      options.ca_file = ca_.ca_pem;
      // Points the updater at the test's bundle instead of leaving it to find one.
      options.bundle_dir = [this]() -> core::Result<fs::path> { return bundle_; };
      return Updater::build(UpdaterSettings{{server_->endpoint()}, pubkey}, options);
    };
    // The cloud route fails in every test that keeps this hook, so an update that is found must
    // have come from the release server.
    h.cloud_check = [](std::string_view) -> core::Result<UpdateCheckResult> { return core::fail("offline"); };
    h.warm_up = [this] { ++warmups_; };
    h.request_restart = [this] {
      ++restarts_;
      return core::ok();
    };
    h.log = [this](const std::string& line) {
      // Two installs may run on different threads in one test, and both log into lines_.
      std::lock_guard lock(log_mutex_);
      lines_.push_back(line);
    };
    return h;
  }

  // Reads the version from inside the bundle on disk, so it shows whether the swap really took
  // place, whatever the install reported.
  std::string installed_version() { return read_file(bundle_ / "Contents" / "Resources" / "version.txt"); }
  std::vector<std::string> apps_listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "apps")) names.push_back(e.path().filename().string());
    return names;
  }

  testing_support::TempDir dir_;
  TestCa ca_;
  KeyPair key_;
  std::unique_ptr<ReleaseServer> server_;
  fs::path bundle_;
  int warmups_ = 0, restarts_ = 0;
  // Kept set after a successful install, as in a process that restarts.
  std::shared_ptr<std::atomic<bool>> install_running_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex log_mutex_;
  std::vector<std::string> lines_;
};

// Runs two installs in a row, 0.34.2 to 0.35.0 and then to 0.36.0, with a different signature form
// each time. The second starts from the bundle the first one put in place.
TEST_F(InstallTest, GoodSignatureSwapsTheBundleAndAsksForTheRestart) {
  // What a killed install left goes with the next install.
  write_file(dir_ / "apps" / ".Tolvane.app.update-K1lled" / "Tolvane.app" / "Contents" / "big.bin", "x");
  for (bool legacy : {false, true}) {  // BLAKE2b pre-hashed ("ED") and plain ("Ed") signatures
    const std::string version = legacy ? "0.36.0" : "0.35.0";
    const std::string archive = tar_gz(bundle_entries(version));
    server_->publish(version, archive, sign(key_, dir_.path(), archive, "timestamp:1", legacy),
                     UpdaterOptions::default_target());
    lines_.clear();
    auto h = hooks(key_.setting());
    // The manifest is the old version's "newer": 0.36.0 must beat 0.35.0.
    h.make_updater = [this, key = key_.setting()]() {
      UpdaterOptions options;
      // Read when the updater is built, so the second round starts from 0.35.0 and not from the
      // fixture's fixed 0.34.2.
      options.current_version = installed_version();
      options.ca_file = ca_.ca_pem;
      options.bundle_dir = [this]() -> core::Result<fs::path> { return bundle_; };
      return Updater::build(UpdaterSettings{{server_->endpoint()}, key}, options);
    };
    auto installed = install_update(h);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // exchange returns the old value, which must be true after a successful install, and clears
    // the flag in the same step. Without the reset the second round would be refused as already in
    // progress.
    EXPECT_TRUE(install_running_->exchange(false));
    EXPECT_EQ(installed_version(), version);
    // The link must keep its relative target as written in the archive, or it would not follow the
    // bundle to its final place.
    EXPECT_EQ(fs::read_symlink(bundle_ / "Contents" / "Resources" / "program-link"), "../MacOS/keelwork-wendle");
    // The program must still be executable after unpacking, or the new bundle could not start.
    EXPECT_NE(fs::status(bundle_ / "Contents" / "MacOS" / "keelwork-wendle").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(apps_listing(), std::vector<std::string>{"Tolvane.app"});  // nothing left beside it
    // The whole log is compared, so a successful install writes these two lines and nothing else.
    // The total is the size of the compressed archive in bytes.
    const std::vector<std::string> want = {
        "[updater] download started, total size: Some(" + std::to_string(archive.size()) + ")",
        "[updater] download finished, installing..."};
    EXPECT_EQ(lines_, want);
  }
  EXPECT_EQ(warmups_, 2);
  EXPECT_EQ(restarts_, 2);
}

// Each row offers an update that must be refused, either because the signature does not fit the
// bytes or because a properly signed archive holds something it may not. After each one the old
// bundle, the folder around it and the restart count must be unchanged.
TEST_F(InstallTest, RefusedArchivesLeaveTheOldBundleUntouched) {
  const KeyPair other = make_key_pair(dir_ / "other-keys");
  const std::string good = tar_gz(bundle_entries("0.35.0"));
  // The extra entries follow a complete, valid bundle, so a refusal can only be due to them and
  // not to something missing.
  auto escaping = [](std::vector<Entry> extra) {
    auto e = bundle_entries("0.35.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return tar_gz(e);
  };
  const std::string good_sig_text = [&] {
    // sign() gives the signature file in Base64; it is decoded to plain text here so that a single
    // line of it can be changed.
    auto raw = core::base64_decode(sign(key_, dir_.path(), good));
    return std::string(raw->begin(), raw->end());
  }();
  // The same signature with its trusted comment changed after signing.
  std::string forged_comment = good_sig_text;
  // The newline in the search text matters: the "untrusted comment: " line contains "trusted
  // comment: " too and would otherwise match first. Adding 1 steps over that newline, and the
  // replacement stops before the next one, so the lines around it stay as signed.
  const auto at = forged_comment.find("\ntrusted comment: ") + 1;
  forged_comment.replace(at, forged_comment.find('\n', at) - at, "trusted comment: timestamp:9 file:other");

  struct Case {
    const char* name;
    std::string archive;        // what the manifest was signed for
    std::string signature;      // Base64 .minisig
    std::string served;         // what the server hands out
    std::string cause;          // the first cause's start
  };
  // An empty archive or signature means that the served bytes are signed as they are. The tampered
  // row swaps the last byte for "x" and keeps the length. Links are judged by where they lead:
  // "../Other.app" in Tolvane.app ends beside the bundle, and "../../../evil" in
  // Tolvane.app/Contents climbs one level above the folder that holds the bundle.
  const Case cases[] = {
      {"tampered archive", good, sign(key_, dir_.path(), good), good.substr(0, good.size() - 1) + "x",
       "signature does not match"},
      {"wrong key", good, sign(other, dir_.path(), good), good, "signature was made with key"},
      {"bad trusted comment", good, core::base64_encode(forged_comment), good,
       "trusted comment signature does not match"},
      {"dot-dot entry", "", "", escaping({{"Tolvane.app/../evil.txt", "x"}}), "archive entry Tolvane.app/../evil.txt"},
      {"parent entry", "", "", escaping({{"../evil.txt", "x"}}), "archive entry ../evil.txt"},
      {"absolute entry", "", "", escaping({{"/tmp/evil.txt", "x"}}), "archive entry /tmp/evil.txt"},
      {"link pointing out", "", "", escaping({{"Tolvane.app/Contents/out", "", "../../../evil"}}),
       "archive entry Tolvane.app/Contents/out links to"},
      {"absolute link", "", "", escaping({{"Tolvane.app/Contents/out", "", "/etc"}}),
       "archive entry Tolvane.app/Contents/out links to"},
      {"link beside the bundle", "", "", escaping({{"Tolvane.app/out", "", "../Other.app"}}),
       "archive entry Tolvane.app/out links to"},
      {"no bundle inside", "", "", tar_gz({{"Other.app", "", "", true}, {"Other.app/x", "y"}}),
       "the update archive holds no Tolvane.app bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaping archives are signed properly: the signature is fine, the content is not.
    const std::string signed_for = c.archive.empty() ? c.served : c.archive;
    const std::string signature = c.signature.empty() ? sign(key_, dir_.path(), signed_for) : c.signature;
    server_->publish("0.35.0", signed_for, signature, UpdaterOptions::default_target());
    // Comes after publish, so that the manifest keeps the signature made for signed_for while the
    // download may hand out different bytes.
    server_->serve_archive_bytes(c.served);
    lines_.clear();
    // The counter runs on through all rows, so each row compares with its own starting value.
    const int restarts_before = restarts_;
    auto installed = install_update(hooks(key_.setting()));
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().text().starts_with("Failed to install update: ")) << installed.error();
    // Four lines are the least: started, finished, the failure and its first cause. Further causes
    // may follow, so the count is not exact.
    ASSERT_GE(lines_.size(), 4u);
    EXPECT_TRUE(lines_[0].starts_with("[updater] download started, total size: Some(")) << lines_[0];
    EXPECT_EQ(lines_[1], "[updater] download finished, installing...");
    EXPECT_TRUE(lines_[2].starts_with("[updater] install failed: ")) << lines_[2];
    EXPECT_TRUE(lines_[3].starts_with("[updater] cause [1]: " + c.cause)) << lines_[3];
    EXPECT_EQ(installed_version(), "0.34.2");
    EXPECT_EQ(apps_listing(), std::vector<std::string>{"Tolvane.app"});
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    // The unpack folder lies in "apps", so an entry "../evil.txt" would land here if it were
    // written.
    EXPECT_FALSE(fs::exists(dir_ / "apps" / "evil.txt"));
    EXPECT_EQ(restarts_, restarts_before);
  }
  // No row got as far as the warm-up, which belongs to an install that went through.
  EXPECT_EQ(warmups_, 0);
}

// Three installs in turn: nothing newer, an archive that cannot be fetched, and a download of
// unknown length that succeeds.
TEST_F(InstallTest, NoUpdateDownloadFailuresAndUnknownLength) {
  const std::string archive = tar_gz(bundle_entries("0.34.2"));
  // The same version as the installed one, written with a leading "v". The prefix must not make it
  // count as newer.
  server_->publish("v0.34.2", archive, sign(key_, dir_.path(), archive), UpdaterOptions::default_target());
  auto none = install_update(hooks(key_.setting()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "No update available");
  EXPECT_TRUE(lines_.empty());
  // The manifest alone settles that there is no update, so the archive is not requested.
  EXPECT_EQ(server_->downloads.load(), 0);

  const std::string newer = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", newer, sign(key_, dir_.path(), newer), UpdaterOptions::default_target());
  server_->set_archive_status(404);
  // The running flag has not been reset by the test, so getting as far as the download also shows
  // that the refused install before it gave the flag back.
  auto missing = install_update(hooks(key_.setting()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Failed to install update: Download request failed with status: 404 Not Found");
  ASSERT_EQ(lines_.size(), 1u) << "neither started nor finished";
  EXPECT_EQ(lines_.back(), "[updater] install failed: Network(\"Download request failed with status: 404 Not Found\")");
  EXPECT_EQ(installed_version(), "0.34.2");

  // No content length: the total is unknown.
  server_->set_archive_status(200);
  server_->set_chunked(true);
  lines_.clear();
  ASSERT_TRUE(install_update(hooks(key_.setting())).has_value());
  EXPECT_TRUE(install_running_->load()) << "no second install after a successful one";
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0], "[updater] download started, total size: None");
  EXPECT_EQ(installed_version(), "0.35.0");
}

// The shell quits (SIGTERM) while the archive is unpacked: the swap goes
// through, the restart can no longer be asked for, and the install says
// what is on disk: the new bundle, in use from the next start.
TEST_F(InstallTest, AQuitDuringTheInstallLeavesTheNewBundleAndSaysSo) {
  const std::string archive = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", archive, sign(key_, dir_.path(), archive), UpdaterOptions::default_target());
  auto h = hooks(key_.setting());
  // Only the restart request fails here; all steps before it run as in a normal install.
  h.request_restart = [] { return core::fail("the event loop is not running"); };
  auto installed = install_update(h);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed_version(), "0.35.0");
  EXPECT_EQ(apps_listing(), std::vector<std::string>{"Tolvane.app"});
  // The two download lines come first, so the message about the missing restart is the third.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2],
            "[updater] update 0.35.0 installed; it takes effect at the next start (the restart could not be "
            "requested: the event loop is not running)");
  EXPECT_TRUE(install_running_->load()) << "no second install of what is installed already";
  // The warm-up still takes place once, although the restart was refused.
  EXPECT_EQ(warmups_, 1);
}

TEST_F(InstallTest, SecondInstallIsRefusedWhileOneRuns) {
  const std::string archive = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", archive, sign(key_, dir_.path(), archive), UpdaterOptions::default_target());
  // Two signals make the overlap certain: "entered" tells the test that the first install has
  // reached the download, and "release" lets that download go on.
  std::promise<void> entered, release;
  // A plain future can only be moved; the shared one can be copied into the server's hook.
  auto released = release.get_future().share();
  server_->before_archive = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return install_update(hooks(key_.setting())); });
  // Without this wait the second install might run before the first has taken the flag, and the
  // outcome would depend on timing.
  entered.get_future().wait();
  auto second = install_update(hooks(key_.setting()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "update install already in progress");
  // The kind lets a caller tell a busy updater from a failed install without reading the text.
  EXPECT_TRUE(second.error().is(core::ErrorKind::busy));
  // Must come before first.get(): the first install is held in the server's hook until this is
  // set, and get() would wait forever.
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(installed_version(), "0.35.0");
  // The hook refers to the local promise "entered", so it is taken off the server before that goes
  // out of scope.
  server_->before_archive = nullptr;
}

TEST_F(InstallTest, CheckFindsTheNewerReleaseAndTrustsOnlyTheSystemByDefault) {
  const std::string archive = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", archive, sign(key_, dir_.path(), archive), UpdaterOptions::default_target());
  auto found = check_for_update("0.34.2", hooks(key_.setting()));
  EXPECT_TRUE(found.has_update);
  EXPECT_FALSE(found.check_failed);
  EXPECT_EQ(found.latest_version, "0.35.0");
  EXPECT_EQ(found.release_notes, "New things");
  // The expected form keeps a fraction of a second and the full offset, and writes the hour
  // without a leading zero.
  EXPECT_EQ(found.date, "2025-03-01 9:05:00.0 +00:00:00");
  // The release server's route leaves this unset, whereas the cloud's answer can set it to true or
  // false.
  EXPECT_EQ(found.force_update, std::nullopt);

  // Without the test anchors the local server's certificate is not trusted.
  UpdaterOptions options;
  options.current_version = "0.34.2";
  auto updater = Updater::build(UpdaterSettings{{server_->endpoint()}, key_.setting()}, options);
  ASSERT_TRUE(updater.has_value());
  EXPECT_FALSE(updater->check().has_value());
  // Plain HTTP endpoints and bad keys are refused when the updater is built.
  EXPECT_FALSE(Updater::build(UpdaterSettings{{"http://127.0.0.1/latest.json"}, key_.setting()}, options));
  EXPECT_FALSE(Updater::build(UpdaterSettings{{server_->endpoint()}, "bm90IGEga2V5"}, options));
}

// A damaged archive that libarchive refuses without an error text is refused
// with a text of our own, and the installed bundle stays as it was.
TEST(InstallArchive, RefusalWithoutErrorTextIsAnError) {
  const std::string damaged =
      read_file(fs::path(WENDLE_SOURCE_DIR) / "tests" / "fixtures" / "updater" / "entry-without-error-text.tar.gz");
  ASSERT_FALSE(damaged.empty());
  testing_support::TempDir dir;
  fs::create_directories(dir / "out");
  // The unpacking is tried on its own first, to see its error text, and then as part of an
  // install, to see what happens to the bundle.
  auto unpacked = unpack_bundle_archive(damaged, dir / "out");
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_NE(unpacked.error().text().find("the archive library gave no reason"), std::string::npos) << unpacked.error();

  const fs::path bundle = dir / "apps" / "Tolvane.app";
  // One file with known content is enough to show whether the bundle was replaced.
  write_file(bundle / "Contents" / "MacOS" / "keelwork-wendle", "old");
  auto installed = install_bundle_archive(damaged, bundle);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(read_file(bundle / "Contents" / "MacOS" / "keelwork-wendle"), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "apps")) left.push_back(e.path().filename().string());
  // The failed install must also have removed its own unpack folder.
  EXPECT_EQ(left, std::vector<std::string>{"Tolvane.app"});
}

// Only the unpack folders of killed installs beside the bundle go: real
// folders of ours with the exact name, never entered through a link, and
// none while an install runs beside the bundle.
TEST(InstallLeftovers, OnlyOurUnpackFoldersBesideTheBundleGo) {
  testing_support::TempDir dir;
  const fs::path apps = dir / "apps";
  const fs::path bundle = apps / "Tolvane.app";
  write_file(bundle / "Contents" / "MacOS" / "keelwork-wendle", "#!/bin/sh\n");
  write_file(dir / "outside" / "keep.txt", "keep");

  const fs::path killed = apps / ".Tolvane.app.update-Ab12Cd";
  write_file(killed / "Tolvane.app" / "Contents" / "MacOS" / "keelwork-wendle", "old");
  write_file(killed / "locked" / "file.txt", "x");
  // Read and execute without write: an ordinary user cannot delete file.txt from this folder until
  // the write permission is given back, so the removal has to deal with that.
  fs::permissions(killed / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // The removal must delete this link itself and not go through it. keep.txt, which both links
  // lead to, is read again at the end to prove it.
  fs::create_directory_symlink(dir / "outside", killed / "to-outside");
  fs::create_symlink(dir / "outside" / "keep.txt", killed / "Tolvane.app" / "keep-link");
  // An empty folder with a fitting name is a leftover too, and is the second of the two counted
  // below.
  fs::create_directories(apps / ".Tolvane.app.update-zzzzzz");

  const char* kept[] = {
      ".Tolvane.app.update-LINK01",   // a link of that name, to a folder outside
      ".Tolvane.app.update-FILE01",   // a file, not a folder
      ".Tolvane.app.update-abc",      // too short for mkdtemp
      ".Tolvane.app.update-abc1234",  // too long
      ".Tolvane.app.update-ab_12c",   // not a letter or digit
      ".Other.app.update-Ab12Cd",     // another bundle's
      "Tolvane.app.update-Ab12Cd",    // no leading dot
  };
  fs::create_directory_symlink(dir / "outside", apps / kept[0]);
  write_file(apps / kept[1], "mine");
  // Starts at 2 because the first two names have just been made as a link and a file; the others
  // are real folders that differ only in their names.
  for (std::size_t i = 2; i < std::size(kept); ++i) fs::create_directories(apps / kept[i]);
  // Not beside the bundle.
  fs::create_directories(dir / ".Tolvane.app.update-Ab12Cd");
  fs::create_directories(bundle / ".Tolvane.app.update-Ab12Cd");

  // An install running beside the bundle holds the folder's shared lock.
  {
    // flock ties a lock to the open file and not to the process, so this lock stands in the way of
    // the clean-up even though both run in the same program. It ends with the descriptor at the
    // end of the block.
    core::UniqueFd running(::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(running.get(), LOCK_SH), 0);
    // A count of 0 means that the clean-up gives up at once; waiting for the lock would hang here,
    // as the same thread holds it.
    EXPECT_EQ(remove_install_leftovers(bundle), 0u);
    EXPECT_TRUE(fs::exists(killed));
  }

  EXPECT_EQ(remove_install_leftovers(bundle), 2u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  want.push_back("Tolvane.app");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::is_symlink(apps / kept[0]));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(bundle / "Contents" / "MacOS" / "keelwork-wendle"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(dir / ".Tolvane.app.update-Ab12Cd"));
  EXPECT_TRUE(fs::exists(bundle / ".Tolvane.app.update-Ab12Cd"));
  // A second run finds nothing more to remove, so the call can be repeated.
  EXPECT_EQ(remove_install_leftovers(bundle), 0u);
}

// A damaged archive is refused with a reason, never an abort: some of
// libarchive's failures carry no error text of their own.
TEST(BundleArchive, DamagedArchivesAreRefusedWithAReason) {
  testing_support::TempDir dir;
  const std::string good = tar_gz(bundle_entries("0.35.0"));
  // The smallest cases: no bytes, one byte, a tar block's worth of zeros, and only the first ten
  // bytes, the length of a basic gzip header.
  std::vector<std::string> damaged = {"", "x", std::string(512, '\0'), good.substr(0, 10)};
  // Cuts the archive after 16, 23, 30 and so on bytes, so the breaks fall in many different places
  // of the compressed stream.
  for (std::size_t cut = 16; cut < good.size(); cut += 7) damaged.push_back(good.substr(0, cut));
  std::string flipped = good;
  // XOR with a value other than zero always changes the byte, so this sample differs from the good
  // archive at exactly one place and has the same length.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  damaged.push_back(flipped);
  int n = 0;
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // Each sample gets a folder of its own, so what one leaves behind cannot affect the next.
    const fs::path into = dir / std::to_string(n++);
    fs::create_directories(into);
    auto unpacked = unpack_bundle_archive(bytes, into);
    if (!unpacked) {
      EXPECT_FALSE(unpacked.error().text().empty());
    }
  }
  fs::create_directories(dir / "whole");
  // The counterpart: the undamaged archive must unpack, which shows that the refusals are due to
  // the damage and not to the archive itself.
  EXPECT_TRUE(unpack_bundle_archive(good, dir / "whole").has_value());
}

}  // namespace
}  // namespace wendle::updater
