#pragma once
// What the collector keeps of a captured context: sensitive windows masked
// (password managers, keychains, authenticators, titles asking for a code or
// key), then home-folder user names, e-mail addresses and card numbers
// redacted from every text field, and a browser URL cut to its plain address.
#include <array>
#include <string>
#include <string_view>

#include "native_desktop/frontmost_context.h"

namespace wendle::native_desktop {

inline constexpr std::array<std::string_view, 10> kSensitiveAppNames = {
    "1password", "bitwarden", "dashlane", "lastpass", "keeper password manager",
    "keychain access", "passwords", "secrets", "proton pass", "authy desktop"};
inline constexpr std::array<std::string_view, 10> kSensitiveBundleIdWords = {
    "1password", "passwords", "keychain", "authy", "bitwarden",
    "dashlane", "lastpass", "keeper", "protonpass", "secrets"};
inline constexpr std::array<std::string_view, 11> kSensitiveTitleWords = {
    "password", "passkey", "one-time code", "verification code", "security code", "private key",
    "secret key", "recovery code", "two-factor", "otp", "2fa"};

inline constexpr std::string_view kRedactedWindowTitle = "[redacted sensitive window]";
inline constexpr std::string_view kEmailHidden = "[email hidden]";
inline constexpr std::string_view kCardHidden = "[credit card hidden]";

struct FilteredContext {
  FrontmostContext context;
  bool sensitive = false;
};

FilteredContext apply_privacy_filter(FrontmostContext context, bool redact_sensitive_contexts);
bool is_sensitive_context(const FrontmostContext& context);
FrontmostContext mask_sensitive_context(FrontmostContext context);
FrontmostContext redact_context_fields(FrontmostContext context);

std::string redact_sensitive_text(std::string_view text);
std::string redact_email_addresses(std::string_view word);
std::string redact_card_numbers(std::string_view word);
std::string strip_browser_url(std::string_view url);

}  // namespace wendle::native_desktop
