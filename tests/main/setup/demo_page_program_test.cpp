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

// The panels as noted in one phase: "run" after each ran, "switched" once
// the page changed its language afterwards.
std::map<std::string, Shown> panels_noted(const fs::path& file, const std::string& phase) {
  std::map<std::string, Shown> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("phase", "") == phase) {
      out[j.value("panel", "")] = Shown{j.value("ok", false), j.value("text", "")};
    }
  }
  return out;
}

// Whether the text holds a CJK ideograph or punctuation.
bool has_chinese(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b >= 0xE4 && b <= 0xE9) || (b == 0xE3 && b1 >= 0x80)) return true;  // U+3000..U+9FFF
  }
  return false;
}

TEST_F(DemoPage, EveryPanelShowsItsResultOrTheCommandsOwnErrorInTheShellLanguage) {
  if (IsSkipped()) return;
  exe_ = kRunExe;
  env_.set("TOLVANE_DEMO_RUN_ALL", "1");
  env_.set("TOLVANE_DEMO_SWITCH_AFTER_RUN", "1");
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
    bool english;
  };
  struct Panel {
    const char* key;
    bool works_here;  // on a virtual display with no window manager, sound server or notification service
    const char* shows_en;  // in the text when it works, in English
    const char* shows_zh;  // and in Chinese
  };
  const Panel panels[] = {
      {"version", true, "server pid", "服务进程"},
      {"perm", true, "Screen Recording", "屏幕录制"},
      {"front", true, "Tolvane", "窗口：Tolvane"},
      {"shot", true, "native_screenshot_", "字节"},
      {"coll", true, "running: ", "运行中："},
      {"note", false, "", ""},
      {"shotApp", false, "", ""},
      {"over", true, "halo shown", "光环 已显示"},
      {"voice", false, "", ""},
      {"cal", true, "Design review", "Design review"},
      {"keys", true, "CommandOrControl+Shift+Y", "CommandOrControl+Shift+Y"},
  };
  // The shell's own errors, passed on as they came.
  const auto shell_words = [](const std::string& key) { return key == "note" || key == "shotApp" || key == "voice"; };
  for (const Language lang : {Language{"Chinese by default", nullptr, false}, Language{"English", "en", true}}) {
    SCOPED_TRACE(lang.name);
    const fs::path data = dir_ / (std::string("data-") + (lang.file ? lang.file : "zh"));
    fs::create_directories(data);
    if (lang.file) std::ofstream(data / "shell-language") << lang.file;
    env_.set("KEELWORK_DATA_DIR", data.string());
    start_program();
    const fs::path notes = data / "demo-server" / "panels.jsonl";
    // Every panel after the run, then again once the page switched to the
    // other language: results included, all in the language shown.
    ASSERT_TRUE(eventually([&] { return panels_noted(notes, "switched").size() >= std::size(panels); }, 240s))
        << read_file(notes) << "\n" << log();
    for (const char* phase : {"run", "switched"}) {
      SCOPED_TRACE(phase);
      const bool english = std::string_view(phase) == "run" ? lang.english : !lang.english;
      const auto shown = panels_noted(notes, phase);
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
          EXPECT_NE(s.text.find(english ? p.shows_en : p.shows_zh), std::string::npos) << s.text;
        }
        if (english && !shell_words(p.key)) {
          EXPECT_FALSE(has_chinese(s.text)) << s.text;
        }
      }
      // The shell's appshot errors follow its language here ("No window in
      // front to capture" with none but the shell's window on this display);
      // one still in Chinese gets a line of the page's own before it.
      if (const Shown& appshot = shown.at("shotApp"); english && !appshot.ok) {
        if (has_chinese(appshot.text)) {
          EXPECT_GT(appshot.text.find("The shell's own text: "), 0u) << appshot.text;
          EXPECT_NE(appshot.text.find("The shell's own text: "), std::string::npos) << appshot.text;
        } else {
          EXPECT_EQ(appshot.text.find("The shell's own text: "), std::string::npos) << appshot.text;
        }
      }
      // Counted words agree with their number.
      if (english) {
        const std::string& coll = shown.at("coll").text;
        EXPECT_EQ(coll.find("1 recent events"), std::string::npos) << coll;
        EXPECT_NE(coll.find(" recent event"), std::string::npos) << coll;
      }
    }
    ASSERT_TRUE(shell_->send_signal(SIGTERM));
    ASSERT_TRUE(wsupport::wait_exit(*shell_, 30s)) << log();
  }
}

}  // namespace
