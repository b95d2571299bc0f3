// The frontmost context through the macOS programs, answered by stand-ins
// that print what those programs print.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/program_paths.h"
#include "native_desktop/frontmost_context.h"
#include "native_desktop/frontmost_macos.h"
#include "tests/native_desktop/stand_in.h"

namespace wendle::native_desktop {
namespace {

using testing_support::StandInAnswer;
using testing_support::TempDir;
using testing_support::write_stand_in;

constexpr const char* kRootYes =
    "+-o Root  <class IORegistryEntry, id 0x100000100, retain 32>\n"
    "    {\n"
    "      \"IOConsoleUsers\" = ({\"kCGSSessionOnConsoleKey\"=Yes,\"kCGSessionLoginDoneKey\"=Yes,\"kCGSSessionUserNameKey\"=\"a\"})\n"
    "    }\n";
constexpr const char* kRootOffConsole =
    "      \"IOConsoleUsers\" = ({\"kCGSSessionOnConsoleKey\"=No,\"kCGSessionLoginDoneKey\"=Yes})\n";
std::string input_listing(std::string_view idle) {
  return "+-o IOHIDSystem  <class IOHIDSystem>\n    | |   \"HIDIdleTime\" = " + std::string(idle) +
         "\n    | |   \"HIDParameters\" = {}\n";
}
// As pmset prints them: the percentage word ends in ";", so the rule that
// takes a word ending in "%" finds none.
constexpr const char* kPmsetAc =
    "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t100%; charged; 0:00 remaining present: true";
constexpr const char* kPmsetBattery =
    "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t81%; discharging; 4:12 remaining present: true";

std::string info_for(std::string_view name, std::string_view bundle) {
  return "\"LSDisplayName\"=\"" + std::string(name) + "\"\n\"CFBundleIdentifier\"=\"" + std::string(bundle) + "\"\n";
}

struct Desk {
  std::string info;
  std::string title = "Front Window";
  std::optional<std::string> tab;  // browser script output; none: the script fails
  std::optional<std::string> root = std::string(kRootYes);
  std::string idle = "1000000000";
  std::optional<std::string> pmset = std::string(kPmsetAc);
};

class MacosForm {
 public:
  explicit MacosForm(const Desk& d)
      : lsappinfo_("lsappinfo", write_stand_in(dir_.path(), "lsappinfo",
                                               {{"front", "ASN:0x0-0x1a01a:\n"},
                                                {"info*", d.info}})),
        osascript_("osascript", write_stand_in(dir_.path(), "osascript", osascript_answers(d))),
        ioreg_("ioreg", write_stand_in(dir_.path(), "ioreg", ioreg_answers(d))),
        pmset_("pmset", write_stand_in(dir_.path(), "pmset",
                                       d.pmset ? std::vector<StandInAnswer>{{"-g batt", *d.pmset}}
                                               : std::vector<StandInAnswer>{{"-g batt", "", 1, "pmset: no battery"}})),
        swift_("swift", write_stand_in(dir_.path(), "swift", {{"-e*", "file:///Users/a/My%20Notes.txt\n"}})) {}

  core::Result<FrontmostContext> gather(bool with_document = false) {
    auto desktop = make_macos_desktop_context();
    return gather_frontmost_context(*desktop, with_document, clock_);
  }
  std::string log(std::string_view program) const { return testing_support::stand_in_log(dir_.path(), program); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static std::vector<StandInAnswer> osascript_answers(const Desk& d) {
    std::vector<StandInAnswer> answers = {{"*System Events*", d.title}};
    if (d.tab) answers.push_back({"-e*", *d.tab});
    return answers;
  }
  static std::vector<StandInAnswer> ioreg_answers(const Desk& d) {
    if (!d.root) return {{"*", "", 1, "ioreg: failed"}};
    return {{"-n Root -d1", *d.root}, {"-c IOHIDSystem", input_listing(d.idle)}};
  }

  TempDir dir_;
  core::ScopedProgramPath lsappinfo_, osascript_, ioreg_, pmset_, swift_;
  core::FakeClock clock_{1'750'000'000'123};
};

std::string json_of(const core::Result<FrontmostContext>& c) {
  if (!c) return "error: " + c.error().text();
  return core::write_json(*c).dump();
}

TEST(FrontmostMacos, ContextTableFromStandInOutputs) {
  struct Case {
    std::string name;
    Desk desk;
    std::string expected;
  };
  const std::string chrome_tab = "https://example.org/a?q=1\nExample\nDomain\n";
  auto browser = [&](std::string_view app) {
    Desk d;
    d.info = info_for(app, "com.example.browser");
    d.tab = chrome_tab;
    return d;
  };
  const std::string tail_active_ac =
      R"("sessionState":"active","idleSeconds":1,"powerSource":"ac","onAcPower":true,"batteryPercent":null,"batteryCharging":true})";
  auto expect_browser = [&](std::string_view app) {
    return R"({"platform":"macos","capturedAtMs":1750000000123,"appName":")" + std::string(app) +
           R"(","bundleId":"com.example.browser","windowTitle":"Front Window","browserUrl":"https://example.org/a?q=1","browserTitle":"Example\nDomain","documentPath":null,)" +
           tail_active_ac;
  };
  std::vector<Case> cases;
  {
    Desk d;
    d.info = info_for("Safari", "com.apple.Safari");
    d.tab = "https://www.apple.com/\nApple\n";
    cases.push_back({"safari", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Safari","bundleId":"com.apple.Safari","windowTitle":"Front Window","browserUrl":"https://www.apple.com/","browserTitle":"Apple","documentPath":null,)" +
                         tail_active_ac});
  }
  for (std::string_view app : {"Arc", "Chrome", "Chromium", "Google Chrome", "Brave Browser", "Microsoft Edge"}) {
    cases.push_back({std::string(app), browser(app), expect_browser(app)});
  }
  {
    Desk d;
    d.info = info_for("Finder", "com.apple.finder");
    d.tab = "https://never.example/\nnever";
    cases.push_back({"finder is no browser", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Finder","bundleId":"com.apple.finder","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,)" +
                         tail_active_ac});
  }
  {
    Desk d = browser("safari");
    d.info = info_for("safari", "");
    cases.push_back({"lower-case safari is no browser", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"safari","bundleId":null,"windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,)" +
                         tail_active_ac});
  }
  {
    Desk d = browser("Google Chrome");
    d.tab = "";
    d.title = "";
    cases.push_back({"chrome without a window", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Google Chrome","bundleId":"com.example.browser","windowTitle":null,"browserUrl":null,"browserTitle":null,"documentPath":null,)" +
                         tail_active_ac});
  }
  {
    Desk d;
    d.info = info_for("Mail", "com.apple.mail");
    d.idle = "420000000000";
    d.pmset = kPmsetBattery;
    cases.push_back({"idle on battery", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Mail","bundleId":"com.apple.mail","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,"sessionState":"idle","idleSeconds":420,"powerSource":"battery","onAcPower":false,"batteryPercent":null,"batteryCharging":false})"});
  }
  {
    Desk d;
    d.info = info_for("Mail", "com.apple.mail");
    d.idle = "299999999999";
    cases.push_back({"just under five minutes is active", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Mail","bundleId":"com.apple.mail","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,"sessionState":"active","idleSeconds":299,"powerSource":"ac","onAcPower":true,"batteryPercent":null,"batteryCharging":true})"});
  }
  {
    Desk d;
    d.info = info_for("Mail", "com.apple.mail");
    d.idle = "0x61C9F36800";  // 420 s in nanoseconds, as hexadecimal
    d.root = kRootOffConsole;
    cases.push_back({"locked by the console key", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Mail","bundleId":"com.apple.mail","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,"sessionState":"locked","idleSeconds":420,)" +
                         std::string(R"("powerSource":"ac","onAcPower":true,"batteryPercent":null,"batteryCharging":true})")});
  }
  {
    Desk d;
    d.info = info_for("ScreenSaverEngine", "com.apple.ScreenSaver.Engine");
    cases.push_back({"screen saver is locked", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"ScreenSaverEngine","bundleId":"com.apple.ScreenSaver.Engine","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,"sessionState":"locked","idleSeconds":1,)" +
                         std::string(R"("powerSource":"ac","onAcPower":true,"batteryPercent":null,"batteryCharging":true})")});
  }
  {
    Desk d;
    d.info = info_for("ScreenSaverEngine", "com.apple.ScreenSaver.Engine");
    d.root.reset();
    d.pmset.reset();
    cases.push_back({"failing ioreg and pmset leave their fields null", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"ScreenSaverEngine","bundleId":"com.apple.ScreenSaver.Engine","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,"sessionState":null,"idleSeconds":null,"powerSource":null,"onAcPower":null,"batteryPercent":null,"batteryCharging":null})"});
  }
  {
    Desk d = browser("Arc");
    d.tab.reset();  // the browser script fails
    cases.push_back({"failing browser script", d,
                     R"({"platform":"macos","capturedAtMs":1750000000123,"appName":"Arc","bundleId":"com.example.browser","windowTitle":"Front Window","browserUrl":null,"browserTitle":null,"documentPath":null,)" +
                         tail_active_ac});
  }
  {
    Desk d;
    d.info = "";
    cases.push_back({"lsappinfo info printing nothing", d,
                     "error: Could not resolve frontmost application from lsappinfo."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MacosForm form(c.desk);
    EXPECT_EQ(json_of(form.gather()), c.expected);
  }
}

TEST(FrontmostMacos, ProbesRunWithTheirArgumentsAndScripts) {
  Desk d;
  d.info = info_for("Google Chrome", "com.google.Chrome");
  d.tab = "https://a.example/\nA";
  MacosForm form(d);
  ASSERT_TRUE(form.gather());
  EXPECT_EQ(form.log("lsappinfo"), "front\ninfo -only name -only bundleid -app ASN:0x0-0x1a01a:\n");
  EXPECT_EQ(form.log("osascript"), "-e " + window_title_script() + "\n-e " + chromium_tab_script("Google Chrome") + "\n");
  EXPECT_EQ(form.log("ioreg"), "-n Root -d1\n-c IOHIDSystem\n");
  EXPECT_EQ(form.log("pmset"), "-g batt\n");
  // The command never asks for the document.
  EXPECT_EQ(form.log("swift"), "");
}

TEST(FrontmostMacos, ScriptsAreTheFixedTexts) {
  EXPECT_EQ(window_title_script(),
            "tell application \"System Events\"\n"
            "            set frontApp to first process whose frontmost is true\n"
            "            if (count of windows of frontApp) > 0 then\n"
            "                return name of front window of frontApp\n"
            "            else\n"
            "                return \"\"\n"
            "            end if\n"
            "        end tell");
  EXPECT_EQ(safari_tab_script(),
            "\n                tell application \"Safari\"\n"
            "                  if (count of windows) is 0 then return \"\"\n"
            "                  set pageUrl to URL of current tab of front window\n"
            "                  set pageTitle to name of front document\n"
            "                  return pageUrl & linefeed & pageTitle\n"
            "                end tell\n            ");
  EXPECT_EQ(chromium_tab_script("Brave Browser"),
            "\n                tell application \"Brave Browser\"\n"
            "                  if (count of windows) is 0 then return \"\"\n"
            "                  set pageUrl to URL of active tab of front window\n"
            "                  set pageTitle to title of active tab of front window\n"
            "                  return pageUrl & linefeed & pageTitle\n"
            "                end tell\n            ");
  EXPECT_FALSE(browser_script_for("Firefox"));
  EXPECT_FALSE(browser_script_for("Google Chrome\" to do shell script \"x"));
}

TEST(FrontmostMacos, DocumentPathOnlyForTheCollector) {
  Desk d;
  d.info = info_for("TextEdit", "com.apple.TextEdit");
  MacosForm form(d);
  auto with = form.gather(true);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->documentPath, "/Users/a/My Notes.txt");
  EXPECT_NE(form.log("swift").find("-e import ApplicationServices"), std::string::npos);
  auto answer = desktop_get_frontmost_context(*make_macos_desktop_context());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["documentPath"].is_null());
  EXPECT_EQ((*answer)["platform"], "macos");
}

TEST(FrontmostMacos, ApplicationLookupFailuresFailTheCall) {
  TempDir dir;
  {
    core::ScopedProgramPath missing("lsappinfo", (dir / "no-such-lsappinfo").string());
    auto c = gather_frontmost_context(*make_macos_desktop_context(), false);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "lsappinfo front failed: No such file or directory");
  }
  {
    core::ScopedProgramPath lsappinfo(
        "lsappinfo", write_stand_in(dir.path(), "lsappinfo",
                                    {{"front", "ASN:1\n"}, {"info*", "partial", 1, "  kLSApplicationNotFoundErr\n"}})
                         );
    auto c = gather_frontmost_context(*make_macos_desktop_context(), false);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "kLSApplicationNotFoundErr");
  }
}

TEST(FrontmostMacos, HangingLsappinfoFrontIsCutAtItsLimit) {
  TempDir dir;
  const auto script = dir / "lsappinfo";
  testing_support::write_file(script, "#!/bin/sh\nexec sleep 60\n");
  ::chmod(script.c_str(), 0755);
  core::ScopedProgramPath lsappinfo("lsappinfo", script.string());
  const auto start = std::chrono::steady_clock::now();
  auto c = gather_frontmost_context(*make_macos_desktop_context(), false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "lsappinfo front failed: " + script.string() + " timed out after 5s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(FrontmostMacos, LsappinfoLineRules) {
  struct Case {
    std::string output;
    std::string name;
    std::optional<std::string> bundle;
  };
  const std::vector<Case> cases = {
      {"\"LSDisplayName\"=\"Finder\"\r\n\"CFBundleIdentifier\"=\"com.apple.finder\"\r\n", "Finder", "com.apple.finder"},
      {"  \"LSDisplayName\" = \"Visual Studio Code\" \n  \"CFBundleIdentifier\" = \" com.microsoft.VSCode \"", "Visual Studio Code",
       "com.microsoft.VSCode"},
      {"LSDisplayName without equals\n\"CFBundleIdentifier\"=\"\"", "", std::nullopt},
      {"\"LSDisplayName\"=\"First\"\n\"LSDisplayName\"=\"\"", "", std::nullopt},
      {"\"LSDisplayName\"=\"A=B\"", "A=B", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto info = parse_lsappinfo_info(c.output);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.bundle_id, c.bundle);
  }
}

TEST(FrontmostMacos, IdleSessionAndPowerParsing) {
  EXPECT_EQ(parse_hid_idle_seconds(input_listing("\"+420000000000\"")), 420u);  // quotes around the number are dropped
  EXPECT_EQ(parse_hid_idle_seconds(input_listing("+420000000000")), 420u);
  EXPECT_EQ(parse_hid_idle_seconds(input_listing("18446744073709551616")), std::nullopt);
  EXPECT_EQ(parse_hid_idle_seconds("\"HIDIdleTime\" no value"), std::nullopt);
  EXPECT_EQ(parse_ioreg_yes_no("\"k\"=Yes \"k\"=No", "k"), true);
  EXPECT_EQ(parse_ioreg_yes_no("\"k\" = No", "k"), std::nullopt);
  const auto unknown_idle = parse_macos_session(kRootYes, "nothing", "Mail");
  EXPECT_EQ(unknown_idle.state, "active");
  EXPECT_EQ(unknown_idle.idle_seconds, std::nullopt);
  EXPECT_EQ(parse_macos_session("no keys", input_listing("420000000000"), "Mail").state, "idle");

  const auto semicolon = parse_pmset_batt("Now drawing from 'AC Power'\n -InternalBattery-0\t81%; discharging;");
  EXPECT_EQ(semicolon.source, "ac");
  EXPECT_EQ(semicolon.battery_percent, std::nullopt);  // "81%;" does not end in "%"
  EXPECT_EQ(semicolon.battery_charging, false);
  const auto later_word = parse_pmset_batt("x\n abc% 50%");
  EXPECT_EQ(later_word.battery_percent, std::nullopt);  // only the first word ending in "%" counts
  EXPECT_EQ(later_word.source, std::nullopt);
  EXPECT_EQ(parse_pmset_batt("'Battery Power'\n 300% charging").battery_percent, std::nullopt);
  const auto plain = parse_pmset_batt("Now drawing from 'Battery Power'\n -InternalBattery-0\t+81% charging");
  EXPECT_EQ(plain.battery_percent, 81);
  EXPECT_EQ(plain.battery_charging, true);
  EXPECT_EQ(plain.on_ac_power, false);
  EXPECT_EQ(parse_pmset_batt("").on_ac_power, std::nullopt);
}

TEST(FrontmostMacos, DocumentOutputAndPercentDecoding) {
  EXPECT_EQ(parse_document_output("file:///Users/a/My%20Doc.txt\n"), "/Users/a/My Doc.txt");
  EXPECT_EQ(parse_document_output("file://localhost/tmp/a%2Fb"), "/tmp/a/b");
  EXPECT_EQ(parse_document_output("/Users/a/My%20Doc.txt"), "/Users/a/My%20Doc.txt");
  EXPECT_EQ(parse_document_output("https://example.org/doc"), std::nullopt);
  EXPECT_EQ(parse_document_output("   "), std::nullopt);
  EXPECT_EQ(parse_document_output("file://%20"), std::nullopt);
  EXPECT_EQ(percent_decode("100%zz%4"), "100%zz%4");
  EXPECT_EQ(percent_decode("a%C3%A9%e2%82%ac"), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("%FF!"), "\xEF\xBF\xBD!");
  EXPECT_EQ(percent_decode("%\xC3\xA9"), "%\xC3\xA9");
}

}  // namespace
}  // namespace wendle::native_desktop
