/*
 * Runs tables of sample texts through the updater's string rules: comparing and trimming version
 * texts, accepting or refusing an update URL, turning a release asset URL into its tag page, and
 * reprinting an ISO timestamp. The tests call free functions and share no state, so their order
 * does not matter. A refusal comes back as an error text from validate_update_url and as nullopt
 * from the URL and date conversions.
 */
#include "updater/version_rules.h"

#include <gtest/gtest.h>

namespace wendle::updater {
namespace {

// A piece that is not a plain unsigned 64-bit number counts as 0, and so does a missing trailing
// piece. "1.2.3-beta" splits into 1, 2 and the unreadable "3-beta", giving 1.2.0: equal to "1.2.0"
// but below "1.2.3".
TEST(VersionRules, CompareVersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"v1.2", "1.2", std::strong_ordering::equal},
      {" 1.2.0 ", "1.2", std::strong_ordering::equal},
      {"vv1.2", "1.2.0.0", std::strong_ordering::equal},
      {"\u00a01.2\u3000", "1.2", std::strong_ordering::equal},  // Unicode white space
      {"1.10", "1.9.9", std::strong_ordering::greater},
      {"1.2.3-beta", "1.2.0", std::strong_ordering::equal},
      {"1.2.3-beta", "1.2.3", std::strong_ordering::less},
      {"V2.0", "0.0", std::strong_ordering::equal},  // upper-case V makes the first piece 0
      {"+1.+2", "1.2", std::strong_ordering::equal},
      {"1.-2", "1.0", std::strong_ordering::equal},
      {"1.18446744073709551616", "1.0", std::strong_ordering::equal},  // too large for 64 bits
      {"1.18446744073709551615", "1.9", std::strong_ordering::greater},
      {"1..2", "1.0.2", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
      {"0.34.2", "0.35.0", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Lower-case v is stripped from the front, however often it repeats; elsewhere it stays.
TEST(VersionRules, NormalizeKeepsUpperCaseV) {
  EXPECT_EQ(normalize_version_text("  vv0.40.0\n"), "0.40.0");
  EXPECT_EQ(normalize_version_text("V1.0"), "V1.0");
  EXPECT_EQ(normalize_version_text("1.0v"), "1.0v");
}

// The scheme is matched with exact case but the file suffix without regard to case. The suffix
// must end the path, so "a.zip.html" passes while "app.zip#frag" is refused once the fragment is
// cut off.
TEST(VersionRules, ValidateUpdateUrlTable) {
  const std::string installer =
      "Update URL points at a binary download; only release pages (HTML) are allowed here. Use the native "
      "updater for verified installers.";
  struct Case {
    const char* url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.com/releases/tag/v1.0", ""},
      {"http://example.com/releases", "Update URL must use HTTPS"},
      {"HTTPS://example.com/releases", "Update URL must use HTTPS"},
      {"Https://example.com/", "Update URL must use HTTPS"},
      {"https://example.com/app.DMG?x=1", installer},
      {"https://example.com/app.zip", installer},
      {"https://example.com/app.zip#frag", installer},
      {"https://example.com/Tolvane.app.tar.gz", installer},
      {"https://example.com/a.tgz", installer},
      {"https://example.com/a.AppImage", installer},
      {"https://example.com/a.deb", installer},
      {"https://example.com/download?file=a.zip", ""},  // only the path before the query counts
      {"https://example.com/a.zip.html", ""},
  };
  for (const auto& c : cases) {
    auto got = validate_update_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url;
    } else {
      // ASSERT ends the test here, because the next line reads an error that an accepted URL does
      // not have.
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().text(), c.error) << c.url;
    }
  }
}

TEST(VersionRules, ReleaseAssetBecomesItsTagPage) {
  // The tag piece after "download" is kept and the file name is dropped.
  EXPECT_EQ(release_page_download_url("https://github.com/halvard/tolvane/releases/download/v0.40.0/Tolvane.dmg",
                                      "github.com"),
            "https://github.com/halvard/tolvane/releases/tag/v0.40.0");
  // A URL that is not shaped like a release asset passes through unchanged, even on another host.
  EXPECT_EQ(release_page_download_url("https://example.com/notes", "github.com"), "https://example.com/notes");
  // Another host, too few pieces, or a plain-HTTP URL: nothing.
  EXPECT_EQ(release_page_download_url("https://other.com/a/b/releases/download/v1/x.dmg", "github.com"), std::nullopt);
  EXPECT_EQ(release_page_download_url("https://github.com/a/b/releases/download/x.dmg", "github.com"), std::nullopt);
  EXPECT_EQ(release_page_download_url("http://github.com/a/b/releases/tag/v1", "github.com"), std::nullopt);
}

TEST(VersionRules, PublicationDateText) {
  // The hour loses its leading zero, the fraction keeps at least one digit, and Z is written as a
  // full offset.
  EXPECT_EQ(publication_date_text("2025-03-01T09:05:00Z"), "2025-03-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(publication_date_text("2025-03-01T19:05:07.250+02:00"), "2025-03-01 19:05:07.25 +02:00:00");
  EXPECT_EQ(publication_date_text("2025-03-01T00:00:00-05:30"), "2025-03-01 0:00:00.0 -05:30:00");
  EXPECT_EQ(publication_date_text("yesterday"), std::nullopt);
  // Well formed but month 13 does not exist, so matching the shape alone is not enough.
  EXPECT_EQ(publication_date_text("2025-13-01T00:00:00Z"), std::nullopt);
}

}  // namespace
}  // namespace wendle::updater
