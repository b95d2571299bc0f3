// What the update path reads from the release server and the cloud check:
// the minisign signature and public-key texts, the release manifest, the
// cloud check's answer and the version texts in them. The first byte picks
// the reader, the rest is the text.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "context/context.h"
#include "core/json_record.h"
#include "fuzz_support.h"
#include "updater/minisign_verify.h"
#include "updater/update_check.h"
#include "updater/updater.h"
#include "updater/version_rules.h"

namespace {

using namespace wendle;

// A key made for these inputs only, and the data its seed signatures sign.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzk5MDMxMjVCMERGREM2MgpSV1JpM04rd0pUR1FPVzlJMEU3ZTc1WXFaemZX"
    "d3p3S2R2RjFJdHJMYVROcWhzOTgzUXBFUnI5dwo=";
constexpr std::string_view kSignedData = "tolvane update\n";
// The trusted comments of the two seed signatures (the current form and the
// legacy one).
constexpr std::string_view kTrustedComment = "timestamp:1 file:data.bin";
constexpr std::string_view kLegacyTrustedComment = "timestamp:1";

const MinisignPublicKey& key() {
  static const MinisignPublicKey k = [] {
    auto parsed = parse_minisign_public_key(kPublicKey);
    FUZZ_CHECK(parsed.has_value());
    return *parsed;
  }();
  return k;
}

bool upper_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::strong_ordering reversed(std::strong_ordering o) {
  return o == std::strong_ordering::less ? std::strong_ordering::greater
         : o == std::strong_ordering::greater ? std::strong_ordering::less
                                              : o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      // Only the key's own signature of these bytes may verify, and then the
      // trusted comment is the one it signed.
      const auto signed_bytes = std::span(reinterpret_cast<const unsigned char*>(kSignedData.data()), kSignedData.size());
      const auto verified = updater::minisign_verify(key(), text, signed_bytes);
      const auto parsed = updater::parse_minisign_signature(text);
      if (parsed) {
        FUZZ_CHECK(parsed->key_id.size() == 16 && upper_hex(parsed->key_id));
        FUZZ_CHECK(parsed->signature.size() == 64 && parsed->global_signature.size() == 64);
      }
      if (verified) {
        FUZZ_CHECK(parsed.has_value());
        FUZZ_CHECK(parsed->key_id == key().key_id);
        FUZZ_CHECK(parsed->trusted_comment == kTrustedComment || parsed->trusted_comment == kLegacyTrustedComment);
      } else {
        FUZZ_CHECK(!verified.error().text().empty());
      }
      // Other data under the same signature never verifies.
      const std::string other = std::string(kSignedData) + "x";
      FUZZ_CHECK(!updater::minisign_verify(
          key(), text, std::span(reinterpret_cast<const unsigned char*>(other.data()), other.size())));
      break;
    }
    case 1: {
      const auto parsed = parse_minisign_public_key(text);
      if (parsed) FUZZ_CHECK(parsed->key_id.size() == 16 && upper_hex(parsed->key_id));
      break;
    }
    case 2: {
      updater::UpdaterOptions options;
      options.current_version = "0.34.2";
      options.target = "linux-x86_64";
      const auto release = updater::read_release_manifest(text, options);
      if (release && *release) {
        const auto& r = **release;
        FUZZ_CHECK(updater::compare_versions(r.version, options.current_version) == std::strong_ordering::greater);
        if (r.date) FUZZ_CHECK(!r.date->empty());
        (void)updater::validate_update_url(r.url);
      } else if (!release) {
        FUZZ_CHECK(!release.error().text().empty());
      }
      break;
    }
    case 3: {
      const auto answer = core::read_json_text<updater::CloudUpdateResponse>(text);
      if (!answer) break;
      const auto result = updater::map_cloud_response(*answer, "0.34.2", "github.com");
      // A download address the page gets has passed the release-page rule.
      if (result.download_url) FUZZ_CHECK(updater::validate_update_url(*result.download_url).has_value());
      if (result.sha256) FUZZ_CHECK(result.sha256->size() == 64);
      if (result.force_update == true) FUZZ_CHECK(result.has_update);
      FUZZ_CHECK(result.to_json().is_object());
      break;
    }
    case 4: {
      // Two version texts, one a line: the order is total and antisymmetric.
      const auto newline = text.find('\n');
      const std::string_view a = text.substr(0, newline);
      const std::string_view b = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
      FUZZ_CHECK(updater::compare_versions(a, a) == std::strong_ordering::equal);
      FUZZ_CHECK(updater::compare_versions(a, b) == reversed(updater::compare_versions(b, a)));
      (void)updater::normalize_version_text(a);
      (void)updater::publication_date_text(b);
      (void)updater::release_page_download_url(a, "github.com");
      break;
    }
  }
  return 0;
}
