// The page of the bundle's own web server, as scripts/run.sh shows it: the
// real program on a virtual display runs every panel once (the server's
// run-all setting) and each panel shows a result or the command's own error
// text, in the shell's language.
#include <signal.h>

#include <map>

#include <fmt/chrono.h>

#include "tests/main/setup/driver_program.h"

namespace {

using namespace driver_program;
using testing_support::read_file;

const fs::path kRunExe = fs::path(WENDLE_RUN_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";

class DemoPage : public DriverProgram {};

struct Shown {
  bool ok = false;
  std::string text;
};

std::map<std::string, Shown> panels_noted(const fs::path& file) {
  std::map<std::string, Shown> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out[j.value("panel", "")] = Shown{j.value("ok", false), j.value("text", "")};
  }
  return out;
}

TEST_F(DemoPage, EveryPanelShowsItsResultOrTheCommandsOwnErrorInTheShellLanguage) {
  if (IsSkipped()) return;
  exe_ = kRunExe;
  env_.set("TOLVANE_DEMO_RUN_ALL", "1");
  // Voice capture on echotap's simulated engine: a tone for a microphone.
  env_.set("ECHOTAP_ENGINE", "sim");
  env_.set("ECHOTAP_SIM_INPUT", "tone:440:0.5");
  const fs::path calendars = dir_ / "XDG_DATA_HOME" / "tolvane" / "calendars";
  fs::create_directories(calendars);
  const auto start = std::chrono::system_clock::now() + std::chrono::hours(48);
  const std::string when = fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(start));
  const std::string until =
      fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(start + std::chrono::hours(1)));
  std::ofstream(calendars / "work.ics") << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n"
                                        << "UID:review-1@example\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" << when
                                        << "\r\nDTEND:" << until << "\r\nSUMMARY:Design review\r\nEND:VEVENT\r\n"
                                        << "END:VCALENDAR\r\n";

  struct Language {
    const char* name;
    const char* file;  // the shell-language file's bytes; null: none
    const char* version_words;
  };
  struct Panel {
    const char* key;
    bool works_here;     // on a virtual display with no window manager, sound server or notification service
    const char* shows;   // in the text when it works
  };
  const Panel panels[] = {
      {"version", true, "Tolvane "},     {"perm", true, "Screen Recording"}, {"front", true, "Tolvane"},
      {"shot", true, "native_screenshot_"}, {"coll", true, ""},             {"note", false, ""},
      {"shotApp", false, ""},            {"over", true, ""},                 {"voice", false, ""},
      {"cal", true, "Design review"},    {"keys", true, "CommandOrControl+Shift+Y"},
  };
  for (const Language lang : {Language{"Chinese by default", nullptr, "服务进程"},
                              Language{"English", "en", "server pid"}}) {
    SCOPED_TRACE(lang.name);
    const fs::path data = dir_ / (std::string("data-") + (lang.file ? lang.file : "zh"));
    fs::create_directories(data);
    if (lang.file) std::ofstream(data / "shell-language") << lang.file;
    env_.set("KEELWORK_DATA_DIR", data.string());
    start_program();
    const fs::path notes = data / "demo-server" / "panels.jsonl";
    ASSERT_TRUE(eventually([&] { return panels_noted(notes).size() >= std::size(panels); }, 240s))
        << read_file(notes) << "\n" << log();
    const auto shown = panels_noted(notes);
    for (const Panel& p : panels) {
      SCOPED_TRACE(p.key);
      ASSERT_TRUE(shown.contains(p.key));
      const Shown& s = shown.at(p.key);
      EXPECT_FALSE(s.text.empty()) << "a panel shows a result or an error";
      for (const char* broken : {"[object Object]", "undefined", "–"}) {
        EXPECT_EQ(s.text.find(broken), std::string::npos) << s.text;
      }
      if (p.works_here) {
        EXPECT_TRUE(s.ok) << s.text;
        EXPECT_NE(s.text.find(p.shows), std::string::npos) << s.text;
      }
    }
    EXPECT_NE(shown.at("version").text.find(lang.version_words), std::string::npos) << shown.at("version").text;
    // The shell's appshot errors are in Chinese: in English a line of the
    // page's own stands beside them.
    if (const Shown& appshot = shown.at("shotApp"); lang.file && !appshot.ok) {
      EXPECT_NE(appshot.text.find("The shell's own text: "), std::string::npos) << appshot.text;
      EXPECT_GT(appshot.text.find("The shell's own text: "), 0u) << appshot.text;
    }
    ASSERT_TRUE(shell_->send_signal(SIGTERM));
    ASSERT_TRUE(wsupport::wait_exit(*shell_, 30s)) << log();
  }
}

}  // namespace
