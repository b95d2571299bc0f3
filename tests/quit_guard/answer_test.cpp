// The ".dev-token" file and the web server's quit-guard answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "quit_guard/dev_token.h"
#include "quit_guard/guard_answer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace wendle;
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Checks how the token file is found and read, and how the web server's reply body becomes either
// a `GuardAnswer` or an error. `dev_token_path` chooses the file's place from the server folder
// and an optional data folder, and `read_dev_token` answers its content only if that is a
// well-formed token. `read_guard_answer` works on the body alone and hands its remarks on the
// language to a callback. The tests are mostly tables, and those that touch the disk do so in
// temporary folders of their own.
TEST(DevToken, ContentTable) {
  struct Case {
    const char* content;
    // The token as it must come back: blanks and line ends around it are cut off, but its letters
    // keep their case, as the second row's mix of capitals shows.
    std::optional<std::string> token;
  } cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"  1B4E28BA-2FA1-11d2-883F-0016D3CCA427\n", "1B4E28BA-2FA1-11d2-883F-0016D3CCA427"},
      {"\t\r\n1b4e28ba-2fa1-11d2-883f-0016d3cca427 \t\n\n", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", std::nullopt},     // 35 characters
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca4277", std::nullopt},   // 37
      {"1b4e28ba2-fa1-11d2-883f-0016d3cca427", std::nullopt},    // a dash moved
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42g", std::nullopt},    // not hexadecimal
      {"{1b4e28ba-2fa1-11d2-883f-0016d3cca4}", std::nullopt},    // braces
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427 x", std::nullopt},  // text after it
      {"1b4e28ba 2fa1-11d2-883f-0016d3cca427", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / ".dev-token", c.content);
    // With no data folder and a server folder outside a bundle, the file is looked for directly in
    // the folder given.
    EXPECT_EQ(read_dev_token(t.path(), std::nullopt), c.token) << '"' << c.content << '"';
  }
  TempDir t;
  EXPECT_EQ(read_dev_token(t.path(), std::nullopt), std::nullopt) << "no file";
  // Makes 36 + 5000 + 1 = 5037 bytes with the stray character at the very end. A reader that took
  // only the first part and trimmed it would see a valid token.
  write_file(t / ".dev-token", std::string("1b4e28ba-2fa1-11d2-883f-0016d3cca427") + std::string(5000, ' ') + "x");
  EXPECT_EQ(read_dev_token(t.path(), std::nullopt), std::nullopt) << "a large file is not a token";
}

// Whatever is put in the token's place reads at once as no token: the quit
// then goes on without asking the server.
TEST(DevToken, NoFileAtTheNameIsNoTokenAndNothingWaits) {
  // Each kind defeats a plain read in its own way: opening a pipe waits for a writer, /dev/zero
  // has no end, a folder opens but holds no bytes to read, and the big file would have to be taken
  // into memory.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"2 GB", [](const fs::path& p) {
         // The file starts with a valid token, so a reader that looked only at the beginning would
         // accept it.
         write_file(p, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
         // Lengthens the file to 2 x 2^30 = 2147483648 bytes; the added part reads as zeros and
         // need not be written out.
         ASSERT_EQ(::truncate(p.c_str(), 2ll << 30), 0);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TempDir t;
    make(t / ".dev-token");
    EXPECT_EQ(read_dev_token(t.path(), std::nullopt), std::nullopt);
  }
}

// A server folder below a name ending in ".app", then "Contents", then "Resources" counts as
// bundled, however deep it lies. The token then belongs in the data folder, and without a data
// folder there is no path at all. Any other server folder holds the token itself, and the data
// folder is ignored.
TEST(DevToken, LocationFollowsTheApplicationBundle) {
  const fs::path data = "/data";
  struct Case {
    const char* server_dir;
    std::optional<fs::path> data_dir;
    // Empty means that there is no place to look, which is not the same as a path with no file at
    // it.
    std::optional<fs::path> expected;
  } cases[] = {
      {"/x/Tolvane.app/Contents/Resources/dist/web", data, data / ".dev-token"},
      {"/x/Tolvane.app/Contents/Resources/_up_/dist/web", data, data / ".dev-token"},
      {"/x/Tolvane.app/Contents/Resources/dist/web", std::nullopt, std::nullopt},
      {"/src/server/dist/web", data, fs::path("/src/server/dist/web/.dev-token")},
      {"/src/server/dist/web", std::nullopt, fs::path("/src/server/dist/web/.dev-token")},
      // The three components must follow one another, exactly so named.
      {"/x/Tolvane.app/Resources/Contents/dist/web", data, fs::path("/x/Tolvane.app/Resources/Contents/dist/web/.dev-token")},
      {"/x/Tolvane.app/contents/Resources/web", data, fs::path("/x/Tolvane.app/contents/Resources/web/.dev-token")},
      {"/x/Tolvane.apps/Contents/Resources/web", data, fs::path("/x/Tolvane.apps/Contents/Resources/web/.dev-token")},
      {"/x/Tolvane.app/Contents/MacOS/web", data, fs::path("/x/Tolvane.app/Contents/MacOS/web/.dev-token")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev_token_path(c.server_dir, c.data_dir), c.expected) << c.server_dir;
  }

  TempDir t;
  const fs::path bundled = t / "Tolvane.app" / "Contents" / "Resources" / "dist" / "web";
  fs::create_directories(bundled);
  write_file(bundled / ".dev-token", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // A valid token lies in the server folder and the data folder does not exist yet, so an answer
  // here would mean that the reader fell back to the wrong place.
  EXPECT_EQ(read_dev_token(bundled, t / "data"), std::nullopt) << "beside the script does not count in a bundle";
  fs::create_directories(t / "data");
  // Differs from the token in the bundle, so the value read back tells which of the two files was
  // used.
  write_file(t / "data" / ".dev-token", "00000000-0000-0000-0000-00000000000a\n");
  EXPECT_EQ(read_dev_token(bundled, t / "data"), "00000000-0000-0000-0000-00000000000a");
}

// The body may be an object, with its members in any order and unknown ones ignored, or an array
// holding the two counts and then the language. A missing or unknown language string still gives
// an answer: "fr" with 2 and 0 yields {2, 0, Chinese} and one remark. A language of another type
// is an error, as are repeated members, missing counts and text after the value.
TEST(GuardAnswer, BodyTable) {
  using L = QuitLanguage;
  struct Case {
    const char* body;
    // Counts cover the full unsigned 64-bit range, up to 18446744073709551615. A negative number
    // or one written with a decimal point is refused, even 1.0.
    std::optional<GuardAnswer> answer;
    std::string error;  // prefix, when there is no answer
    std::string line;   // what is said on standard error, if anything
  } cases[] = {
      {R"({"activeRuns":0,"armedSchedules":0})", GuardAnswer{0, 0, L::Chinese}, "",
       "quit-guard: missing language; falling back to zh"},
      {R"({"activeRuns":0,"armedSchedules":3,"language":"en"})", GuardAnswer{0, 3, L::English}, "", ""},
      {R"({"language":"zh","armedSchedules":1,"activeRuns":2,"other":[1]})", GuardAnswer{2, 1, L::Chinese}, "", ""},
      {R"({"activeRuns":2,"armedSchedules":0,"language":"fr"})", GuardAnswer{2, 0, L::Chinese}, "",
       R"(quit-guard: invalid language "fr"; falling back to zh)"},
      {R"({"activeRuns":1,"armedSchedules":0,"language":"E\"n\\"})", GuardAnswer{1, 0, L::Chinese}, "",
       R"(quit-guard: invalid language "E\"n\\"; falling back to zh)"},
      {R"({"activeRuns":1,"armedSchedules":0,"language":"EN"})", GuardAnswer{1, 0, L::Chinese}, "",
       R"(quit-guard: invalid language "EN"; falling back to zh)"},
      {R"([2,5,"en"])", GuardAnswer{2, 5, L::English}, "", ""},
      {R"([0,1])", GuardAnswer{0, 1, L::Chinese}, "", "quit-guard: missing language; falling back to zh"},
      {R"({"activeRuns":18446744073709551615,"armedSchedules":0,"language":"en"})",
       GuardAnswer{18446744073709551615ull, 0, L::English}, "", ""},
      {R"({"activeRuns":-1,"armedSchedules":0,"language":"en"})", std::nullopt,
       "invalid response: invalid value: integer `-1`, expected u64", ""},
      {R"({"activeRuns":1.5,"armedSchedules":0,"language":"en"})", std::nullopt,
       "invalid response: invalid type: floating point `1.5`, expected u64", ""},
      {R"({"activeRuns":1.0,"armedSchedules":0})", std::nullopt, "invalid response: invalid type: floating point", ""},
      {R"({"activeRuns":"1","armedSchedules":0})", std::nullopt, "invalid response: invalid type: string", ""},
      {R"({"activeRuns":0,"activeRuns":0,"armedSchedules":0,"language":"en"})", std::nullopt,
       "invalid response: duplicate field `activeRuns`", ""},
      {R"({"activeRuns":0,"armedSchedules":0,"language":"en","language":"en"})", std::nullopt,
       "invalid response: duplicate field `language`", ""},
      {R"({"activeRuns":0,"armedSchedules":0,"language":"en"} x)", std::nullopt, "invalid response: ", ""},
      {R"({"activeRuns":0,"armedSchedules":0,"language":"en"}{})", std::nullopt, "invalid response: ", ""},
      {R"({"activeRuns":0})", std::nullopt, "invalid response: missing field `armedSchedules`", ""},
      {R"([1])", std::nullopt, "invalid response: invalid length 1", ""},
      {R"([1,2,"en",4])", std::nullopt, "invalid response: invalid length 4, expected fewer elements in array", ""},
      {"", std::nullopt, "invalid response: ", ""},
      {"null", std::nullopt, "invalid response: invalid type: null", ""},
      {R"({"activeRuns":0,"armedSchedules":0,"language":null})", std::nullopt, "invalid language type", ""},
      {R"({"activeRuns":0,"armedSchedules":0,"language":7})", std::nullopt, "invalid language type", ""},
      {R"([0,0,null])", std::nullopt, "invalid language type", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> said;
    // Remarks are copied into strings, as the callback is handed only a view of each line.
    auto got = read_guard_answer(c.body, [&](std::string_view l) { said.emplace_back(l); });
    if (c.answer) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.answer) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.body << ": " << got.error();
      // This message stands alone with no detail after it, so it is compared whole and not just by
      // its beginning.
      if (c.error == "invalid language type") {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
    // Holds for the error rows too: a refused body is reported through the result alone, with
    // nothing said besides.
    if (c.line.empty()) {
      EXPECT_TRUE(said.empty()) << c.body;
    } else {
      // Comparing the whole vector also demands that the remark is made exactly once.
      EXPECT_EQ(said, std::vector<std::string>{c.line}) << c.body;
    }
  }
}

}  // namespace
