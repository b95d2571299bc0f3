/*
 * These tests check the shell's event log: where the file lies, the exact bytes of each record
 * form, the size cap with its single rotated file, and what is reported when writing fails. Most
 * of them give the test a private home folder, write through the public functions while standard
 * error is captured, and then read back both the files and the captured text. The path helpers
 * rebuild the expected locations by hand, so a change of folder or file name in the code shows up
 * here. The last test runs eight writers at once to show that records stay whole across rotations.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "shell_records/boot_diagnostics.h"
#include "shell_records/shell_event_log.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::IsolatedHome;
using testing_support::read_file;

const wendle::ShellIdentity kApp{"com.halvard.keelwork", "1.4.2", "Tolvane"};

// Spelled out from HOME and the identifier in kApp, without asking the code under test, so that
// the two can disagree.
fs::path log_dir(const IsolatedHome& home) {
  return home.home() / "Library" / "Application Support" / "com.halvard.keelwork" / "logs";
}
fs::path log_file(const IsolatedHome& home) { return log_dir(home) / "desktop-shell-events.ndjson"; }
fs::path rotated_file(const IsolatedHome& home) { return log_dir(home) / "desktop-shell-events.ndjson.1"; }

// getline drops the newline and adds no empty element after a final one, so the number of elements
// is the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A record whose compact form is exactly `length` bytes: {"message":"aa..."}.
nlohmann::json record_of_length(std::size_t length, char fill = 'a') {
  // The 14 bytes are {"message":""} without its filling, so a length of 79 takes 65 fill
  // characters. A length below 14 would wrap the unsigned subtraction.
  return nlohmann::json{{"message", std::string(length - 14, fill)}};
}

TEST(ShellLogDir, FollowsHomeAndTheConfiguredIdentifier) {
  IsolatedHome home;
  // The variable names another identifier on purpose: the folder must follow the identity passed
  // in, not the environment.
  home.env().set("KEELWORK_BUNDLE_ID", "com.other.identifier");
  EXPECT_EQ(wendle::resolve_shell_log_dir(kApp), log_dir(home));

  // An empty HOME falls back to the user database.
  home.env().set("HOME", "");
  auto fallback = wendle::resolve_shell_log_dir(kApp);
  ASSERT_TRUE(fallback.has_value());
  // Only the tail is compared, because the home folder in the user database differs between
  // machines.
  EXPECT_NE(fallback->string().find("/Library/Application Support/com.halvard.keelwork/logs"), std::string::npos);
  // An empty HOME joined as it stands would give a relative path beginning with "Library", and the
  // log would land in the working directory.
  EXPECT_FALSE(fallback->string().starts_with("Library"));
}

TEST(ShellEventLog, BasicFormIsCompactSortedAndCopiedToStderr) {
  IsolatedHome home;
  core::FakeClock clock(1'750'000'000'123);
  testing::internal::CaptureStderr();
  wendle::write_shell_event(kApp, "warn", "desktop-shell-test", "something \"quoted\" happened", clock);
  const std::string err = testing::internal::GetCapturedStderr();

  // The expected line is built at run time only for the process id. The clock's number appears as
  // a JSON string, while pid and schemaVersion are numbers.
  const std::string expected = "{\"event\":\"desktop-shell-test\",\"generatedAt\":\"1750000000123\",\"level\":\"warn\","
                               "\"message\":\"something \\\"quoted\\\" happened\",\"pid\":" +
                               std::to_string(::getpid()) + ",\"schemaVersion\":1,\"source\":\"wendle-shell\"}";
  EXPECT_EQ(read_file(log_file(home)), expected + "\n");
  EXPECT_EQ(err, expected + "\n");
}

TEST(ShellEventLog, BootFormKeyOrderAndOptionalMembers) {
  IsolatedHome home;
  core::FakeClock clock(5);

  wendle::BootDiagnostics full;
  full.app_version = "1.4.2";
  full.bundle_id = "com.halvard.keelwork.dev2";
  full.pid = 42;
  full.web_port = 8182;
  full.stage = wendle::BootStage::HealthReady;
  // One value fills two members: the expected line carries it as both bootId and sessionId.
  full.boot_id = "6f5904ded45b0d2c";
  full.web_server_pid = 4242;

  // Only the pid and the port are set. The version and identifier then appear as null, whereas
  // bootId, sessionId, webServerPid and details are left out altogether; the stage and channel
  // show their defaults.
  wendle::BootDiagnostics bare;
  bare.pid = 7;
  bare.web_port = 8180;

  testing::internal::CaptureStderr();
  wendle::write_shell_boot_event(kApp, full, "info", "desktop-shell-boot-stage", "m", nlohmann::json{{"k", 1}}, clock);
  wendle::write_shell_boot_event(kApp, bare, "error", "desktop-shell-boot-failed", "n", std::nullopt, clock);
  testing::internal::GetCapturedStderr();

  const auto lines = lines_of(read_file(log_file(home)));
  ASSERT_EQ(lines.size(), 2u);
  // Keys are in byte order, so webPort comes before webServerPid: a capital P sorts before a
  // capital S.
  EXPECT_EQ(lines[0],
            "{\"appVersion\":\"1.4.2\",\"bootId\":\"6f5904ded45b0d2c\",\"bundleId\":\"com.halvard.keelwork.dev2\","
            "\"channel\":\"dev\",\"details\":{\"k\":1},\"event\":\"desktop-shell-boot-stage\",\"generatedAt\":\"5\","
            "\"level\":\"info\",\"message\":\"m\",\"pid\":42,\"schemaVersion\":1,\"sessionId\":\"6f5904ded45b0d2c\","
            "\"source\":\"wendle-shell\",\"stage\":\"health-ready\",\"webPort\":8182,\"webServerPid\":4242}");
  EXPECT_EQ(lines[1],
            "{\"appVersion\":null,\"bundleId\":null,\"channel\":\"prod\",\"event\":\"desktop-shell-boot-failed\","
            "\"generatedAt\":\"5\",\"level\":\"error\",\"message\":\"n\",\"pid\":7,\"schemaVersion\":1,"
            "\"source\":\"wendle-shell\",\"stage\":\"channel-env-applied\",\"webPort\":8180}");
}

TEST(ShellEventLog, ApplicationFrameCarriesVersionIdentifierAndChannel) {
  core::FakeClock clock(9);
  const wendle::ShellIdentity dev{"com.halvard.keelwork.dev4", "2.0.0", "Tolvane"};
  // This frame is returned as JSON, not written to the log, and unlike the basic form it has no
  // pid.
  EXPECT_EQ(wendle::shell_app_event_frame(dev, "warning", "desktop-shell-hotkey", "m", clock).dump(),
            "{\"appVersion\":\"2.0.0\",\"bundleId\":\"com.halvard.keelwork.dev4\",\"channel\":\"dev\","
            "\"event\":\"desktop-shell-hotkey\",\"generatedAt\":\"9\",\"level\":\"warning\",\"message\":\"m\","
            "\"schemaVersion\":1,\"source\":\"wendle-shell\"}");
  EXPECT_EQ(wendle::shell_app_event_frame(kApp, "info", "e", "m", clock)["channel"], "prod");
}

// Size cap of 5,242,880 bytes: existing size + line + newline may reach the
// cap but not pass it; a line of the cap's length is never written.
TEST(ShellEventLog, CapAndRotationAtTheExactBoundary) {
  constexpr std::size_t kCap = 5'242'880;
  struct Case {
    const char* name;
    std::optional<std::size_t> existing;  // size of the log file beforehand
    bool rotated_exists;
    std::size_t line;
    enum { Appended, Rotated, Refused } outcome;
  };
  // The newline counts towards the cap: 5,242,800 + 79 + 1 is exactly 5,242,880 and appends, while
  // a line of 80 would make 5,242,881 and so rotates first. For the same reason cap-1 is the
  // longest line an empty log can take.
  const Case cases[] = {
      {"empty log takes a line of cap-1", std::nullopt, false, kCap - 1, Case::Appended},
      {"a line of the cap's length is refused", std::nullopt, false, kCap, Case::Refused},
      {"a line above the cap is refused, even on a full log", kCap - 10, true, kCap + 1, Case::Refused},
      {"exactly reaching the cap appends", 5'242'800, false, 79, Case::Appended},
      {"one byte more rotates first", 5'242'800, false, 80, Case::Rotated},
      {"rotation replaces an older rotated file", 5'242'800, true, 80, Case::Rotated},
      {"empty existing file", 0, false, kCap - 1, Case::Appended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    fs::create_directories(log_dir(home));
    // No value means that no file is made; 0 means a file that exists and is empty. Both must
    // accept the longest line.
    const std::string old_content = c.existing ? std::string(*c.existing, 'o') : std::string();
    if (c.existing) testing_support::write_file(log_file(home), old_content);
    if (c.rotated_exists) testing_support::write_file(rotated_file(home), "older rotation\n");

    testing::internal::CaptureStderr();
    wendle::append_shell_event_line(kApp, record_of_length(c.line));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = record_of_length(c.line).dump();
    // Guards the helper: if the record were not exactly this long, the boundary rows would test
    // other sizes than they name.
    ASSERT_EQ(line.size(), c.line);
    // The standard-error copy comes first, whatever happens to the file.
    EXPECT_TRUE(err.starts_with(line + "\n"));

    switch (c.outcome) {
      case Case::Appended:
        EXPECT_EQ(err, line + "\n");
        EXPECT_EQ(fs::file_size(log_file(home)), old_content.size() + c.line + 1);
        EXPECT_LE(fs::file_size(log_file(home)), kCap);
        EXPECT_EQ(fs::exists(rotated_file(home)), c.rotated_exists);
        break;
      case Case::Rotated:
        EXPECT_EQ(err, line + "\n");
        EXPECT_EQ(read_file(log_file(home)), line + "\n");
        // The size alone tells the files apart: the old log has 5,242,800 bytes, the older
        // rotation that it must replace only 15.
        EXPECT_EQ(fs::file_size(rotated_file(home)), old_content.size());
        break;
      case Case::Refused:
        EXPECT_EQ(err, line + "\nshell event write failed: shell event exceeds log size cap\n");
        // Without a file the comparison uses 0, because file_size throws on a missing path. The
        // check that follows shows that the refusal did not create one.
        EXPECT_EQ(c.existing ? fs::file_size(log_file(home)) : 0u, old_content.size());
        if (!c.existing) {
          EXPECT_FALSE(fs::exists(log_file(home)));
        }
        // The refusal must come before any rotation, so the earlier rotated file is still there
        // with its old content.
        EXPECT_EQ(fs::exists(rotated_file(home)), c.rotated_exists);
        if (c.rotated_exists) {
          EXPECT_EQ(read_file(rotated_file(home)), "older rotation\n");
        }
        break;
    }
  }
  // The record's own refusal is of a kind of its own: it is said each time,
  // where a folder or file that fails is said once.
  IsolatedHome home;
  // Ten bytes against a cap of ten: the line alone reaches the cap and its newline would pass it.
  // Called directly, the function hands the error back as a value instead of printing it.
  const auto refused = wendle::append_capped_log_line(log_file(home), std::string(10, 'x'), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::Error(core::ErrorKind::invalid, "shell event exceeds log size cap"));
}

TEST(ShellEventLog, FailuresAreReportedAndNeverStopTheCaller) {
  // `setup` spoils the log path before the write, and `reason` is the text expected after the
  // common prefix. "{log}" stands for the log file's path, and an empty reason marks the row whose
  // record cannot be serialised.
  struct Case {
    const char* name;
    std::function<void(IsolatedHome&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HOME is a file", [](IsolatedHome& h) {
         // With a plain file as HOME, no folder can be made below it, and the system's own error
         // text is expected.
         testing_support::write_file(h.root() / "plain-file", "x");
         h.env().set("HOME", (h.root() / "plain-file").string());
       }, "Not a directory"},
      {"log path is a folder", [](IsolatedHome& h) { fs::create_directories(log_file(h)); },
       "{log} is a folder, not a regular file"},
      // Refused at once: an open that waited for a reader held every writer.
      {"log path is a named pipe", [](IsolatedHome& h) {
         fs::create_directories(log_file(h).parent_path());
         ASSERT_EQ(::mkfifo(log_file(h).c_str(), 0600), 0);
       }, "{log} is a named pipe, not a regular file"},
      {"log path is a link to a device", [](IsolatedHome& h) {
         fs::create_directories(log_file(h).parent_path());
         // The reason names the link, not the device behind it, so the path itself has to be
         // examined without following it.
         fs::create_symlink("/dev/zero", log_file(h));
       }, "{log} is a link, not a regular file"},
      {"invalid UTF-8 cannot be serialised", [](IsolatedHome&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    c.setup(home);
    testing::internal::CaptureStderr();
    if (c.reason.empty()) {
      // The byte 0xFF never occurs in UTF-8, so nlohmann's dump refuses the string. There is then
      // no text to copy to standard error, and the failure is the only line.
      wendle::append_shell_event_line(kApp, nlohmann::json{{"message", std::string("bad \xFF byte")}});
    } else {
      wendle::write_shell_event(kApp, "info", "desktop-shell-test", "m");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = lines_of(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("shell event write failed: ")) << err;
    if (!c.reason.empty()) {
      EXPECT_EQ(lines.size(), 2u);  // the record's copy, then the failure
      std::string reason = c.reason;
      // Filled in here because the path is known only once this row's home folder exists; 5 is the
      // length of "{log}".
      if (auto at = reason.find("{log}"); at != std::string::npos) reason.replace(at, 5, log_file(home).string());
      EXPECT_EQ(lines.back(), "shell event write failed: " + reason);
    } else {
      EXPECT_EQ(lines.size(), 1u);  // nothing to copy when serialisation failed
    }
  }
}

// Writers on many threads: every line in the files is one whole record.
TEST(ShellEventLog, ConcurrentWritersNeverInterleave) {
  struct Case {
    const char* name;
    std::size_t line_length;
    int per_thread;
  };
  // Small lines: nothing rotates and every record must be present once.
  // Large lines: rotations happen while others are writing.
  for (const Case c : {Case{"no rotation", 1500, 150}, Case{"with rotations", 200'000, 8}}) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    constexpr int kThreads = 8;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.per_thread; ++i) {
          auto record = record_of_length(c.line_length, static_cast<char>('a' + t));
          // The id tells which thread wrote the record: thread 3's record 7 is 3007, filled with
          // 'd', and 3007 / 1000 gives 3 again. This needs fewer than 1000 records per thread.
          record["id"] = t * 1000 + i;
          wendle::append_shell_event_line(kApp, std::move(record));
        }
      });
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStderr();

    std::set<int> seen;
    std::size_t line_count = 0;
    for (const auto& file : {rotated_file(home), log_file(home)}) {
      if (!fs::exists(file)) continue;
      EXPECT_LE(fs::file_size(file), 5'242'880u);
      const std::string text = read_file(file);
      EXPECT_TRUE(text.empty() || text.back() == '\n');
      for (const auto& line : lines_of(text)) {
        ++line_count;
        // With exceptions turned off, a torn line gives a discarded value, so the test can report
        // its size instead of ending on a throw.
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "torn line of " << line.size() << " bytes";
        const int id = j["id"].get<int>();
        const std::string& msg = j["message"].get_ref<const std::string&>();
        // A record can be valid JSON and still hold another thread's bytes; each character must be
        // the fill of the thread that its id names.
        EXPECT_EQ(msg.find_first_not_of(static_cast<char>('a' + id / 1000)), std::string::npos);
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
      }
    }
    // Only this case can demand all 1200 records, since nothing has been rotated away.
    if (c.line_length == 1500) {
      EXPECT_EQ(line_count, static_cast<std::size_t>(kThreads * c.per_thread));
    } else {
      // Each rotation moved a full log aside: a second, racing rotation
      // would have replaced it with a nearly empty one.
      ASSERT_TRUE(fs::exists(rotated_file(home)));
      // The bound is 5,242,880 - 400,000 = 4,842,880 bytes. A file of 26 records has about
      // 5,200,000, whereas one moved aside after a few lines would fall far short.
      EXPECT_GT(fs::file_size(rotated_file(home)), 5'242'880u - 2 * c.line_length);
    }
  }
}

}  // namespace
