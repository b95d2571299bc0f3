// Sensitive windows and text redaction.
#include <gtest/gtest.h>

#include "native_desktop/privacy_filter.h"

namespace wendle::native_desktop {
namespace {

FrontmostContext captured(std::string app, std::optional<std::string> bundle, std::optional<std::string> title) {
  FrontmostContext c;
  c.platform = "macos";
  c.capturedAtMs = 42;
  c.appName = std::move(app);
  c.bundleId = std::move(bundle);
  c.windowTitle = std::move(title);
  c.browserUrl = "https://bank.example/login?next=/home#top";
  c.browserTitle = "Sign in";
  c.documentPath = "/Users/alice/Secrets/vault.txt";
  c.sessionState = "active";
  c.idleSeconds = 3;
  c.powerSource = "battery";
  c.onAcPower = false;
  c.batteryPercent = 55;
  c.batteryCharging = false;
  return c;
}

TEST(PrivacyFilter, SensitiveWindowTable) {
  struct Case {
    std::string app;
    std::optional<std::string> bundle;
    std::optional<std::string> title;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"1Password", std::nullopt, "Vault", true},
      {"Keychain Access", "com.apple.keychainaccess", "login", true},
      {"KEEPER PASSWORD MANAGER", std::nullopt, std::nullopt, true},
      {"Keychain  Access", std::nullopt, "login", false},      // an extra space
      {"Keychain Access Pro", std::nullopt, "login", false},   // an added word
      {"Helper", "com.agilebits.1Password7", "x", true},
      {"Helper", "me.proton.ProtonPass.mac", "x", true},
      {"Helper", "com.example.keeperfx", "x", true},            // a plain substring test
      {"Helper", "com.example.proton-pass", "x", false},
      {"Safari", "com.apple.Safari", "Enter your Verification CODE", true},
      {"Safari", "com.apple.Safari", "Footprints", true},       // "otp" inside a word
      {"Mail", std::nullopt, "Q2FA results", true},             // "2fa" inside a word
      {"Mail", std::nullopt, "Two-Factor setup", true},
      {"Mail", std::nullopt, "Pass word", false},
      {"Mail", std::nullopt, std::nullopt, false},
      {"Terminal", std::nullopt, "ssh-keygen: Private Key saved", true},
      {"Authy Desktop", std::nullopt, std::nullopt, true},
      {"Authy", "com.authy.authy-mac", std::nullopt, true},
      {"Notes", "com.apple.Notes", "Shopping", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " / " + c.bundle.value_or("-") + " / " + c.title.value_or("-"));
    EXPECT_EQ(is_sensitive_context(captured(c.app, c.bundle, c.title)), c.sensitive);
  }
}

TEST(PrivacyFilter, MaskKeepsIdentityAndStateAndDropsContent) {
  const auto filtered = apply_privacy_filter(captured("Bitwarden", "com.bitwarden.desktop", "My Vault"), true);
  EXPECT_TRUE(filtered.sensitive);
  const FrontmostContext& c = filtered.context;
  EXPECT_EQ(c.appName, "Bitwarden");
  EXPECT_EQ(c.bundleId, "com.bitwarden.desktop");
  EXPECT_EQ(c.windowTitle, "[redacted sensitive window]");
  EXPECT_EQ(c.browserUrl, std::nullopt);
  EXPECT_EQ(c.browserTitle, std::nullopt);
  EXPECT_EQ(c.documentPath, std::nullopt);
  EXPECT_EQ(c.sessionState, "active");
  EXPECT_EQ(c.idleSeconds, 3u);
  EXPECT_EQ(c.powerSource, "battery");
  EXPECT_EQ(c.onAcPower, false);
  EXPECT_EQ(c.batteryPercent, 55);
  EXPECT_EQ(c.batteryCharging, false);
  EXPECT_EQ(c.capturedAtMs, 42u);
}

TEST(PrivacyFilter, SettingOffRecordsTheRealWindowStillRedacted) {
  const auto filtered =
      apply_privacy_filter(captured("1Password", std::nullopt, "Vault of bob@example.com"), false);
  EXPECT_FALSE(filtered.sensitive);
  EXPECT_EQ(filtered.context.windowTitle, "Vault of [email hidden]");
  EXPECT_EQ(filtered.context.browserUrl, "https://bank.example/login");
  EXPECT_EQ(filtered.context.browserTitle, "Sign in");
  EXPECT_EQ(filtered.context.documentPath, "~/Secrets/vault.txt");
}

TEST(PrivacyFilter, RedactionTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/Users/alice/Documents/plan.txt", "~/Documents/plan.txt"},
      {"see /home/bob", "see ~"},
      {"/Users/", "~"},
      {"/Volumes/Backup/Users/carol/x", "/Volumes/Backup~/x"},
      {"/Users/dave;rm -rf x", "~ -rf x"},
      {"/home/erin\tnext", "~ next"},
      {"<bob@example.com>, next", "<[email hidden]>, next"},
      {"\"bob@example.com\",", "\"[email hidden]\","},
      {"mail bob@example.com.", "mail [email hidden]"},
      {"https://user:pw@host.example/path", "https://user:pw@host.example/path"},
      {"@example.com", "@example.com"},
      {"bob@localhost", "bob@localhost"},
      {"a@b@c.com", "a@b@c.com"},
      {"4111-1111-1111-1111", "[credit card hidden]"},
      {"4111111111111111", "[credit card hidden]"},
      {"4111 1111 1111 1111", "4111 1111 1111 1111"},
      {"4111-1111-1111-1111,", "4111-1111-1111-1111,"},
      {"4111111111111111.", "4111111111111111."},
      {"4111111111111112", "4111111111111112"},
      {"0000000000000", "0000000000000"},
      {"79927398713000000000", "79927398713000000000"},  // 20 digits
      {"4222222222222", "[credit card hidden]"},         // 13 digits
      {"  tabs\tand\n\nlines   ", "tabs and lines"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_sensitive_text(c.in), c.out);
  }
}

TEST(PrivacyFilter, FieldsBecomeAbsentWhenEmptyButTheNameStays) {
  FrontmostContext c = captured("   ", "  ", "\t");
  c.browserUrl = "?only=query";
  c.browserTitle = "\n";
  c.sessionState = " ";
  const auto out = redact_context_fields(c);
  EXPECT_EQ(out.appName, "");
  EXPECT_EQ(out.bundleId, std::nullopt);
  EXPECT_EQ(out.windowTitle, std::nullopt);
  EXPECT_EQ(out.browserUrl, "");  // cut at its first character, still present
  EXPECT_EQ(out.browserTitle, std::nullopt);
  EXPECT_EQ(out.sessionState, std::nullopt);
}

TEST(PrivacyFilter, BrowserUrlTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@example.com/a?b=1#c", "https://example.com/a"},
      {"https://a@b@example.com", "https://example.com"},
      {"https://example.com/p@th?x", "https://example.com/p@th"},
      {"https://example.com/a#frag?x", "https://example.com/a"},
      {"example.com/a?q", "example.com/a"},
      {"?q=1", ""},
      {"https://example.com", "https://example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_browser_url(c.in), c.out);
  }
}

}  // namespace
}  // namespace wendle::native_desktop
