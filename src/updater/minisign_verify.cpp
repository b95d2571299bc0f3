/*
 * Checks a minisign signature text against a public key and the signed bytes.
 * parse_minisign_signature splits the text and decodes its fixed-size parts; minisign_verify then
 * compares key ids, checks the signature over the data, and last checks the global signature that
 * covers the trusted comment. The first step that fails ends the check with its reason.
 */
#include "updater/minisign_verify.h"

#include <sodium.h>

#include <fmt/format.h>

#include "core/crypto.h"

namespace wendle::updater {

namespace {

// The views point into text, which must outlive them. Empty lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

core::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
    return core::fail("malformed signature: expected four lines");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return core::fail("malformed signature: missing trusted comment");
  auto sig = core::base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return core::fail("malformed signature: bad signature line");
  auto global = core::base64_decode(lines[3]);
  if (!global || global->size() != 64) return core::fail("malformed signature: bad global signature line");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return core::fail("unsupported signature algorithm");
  }
  // The key id is stored with its lowest byte first and printed from the highest, so the bytes 01
  // to 08 read 0807060504030201.
  for (int i = 9; i >= 2; --i) out.key_id += fmt::format("{:02X}", (*sig)[i]);
  out.signature.assign(sig->begin() + 10, sig->end());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  out.global_signature.assign(global->begin(), global->end());
  return out;
}

core::Status minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const unsigned char> data) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return core::fail("libsodium could not be initialised");
  auto sig = parse_minisign_signature(signature_text);
  WENDLE_TRY(sig);
  if (sig->key_id != key.key_id)
    return core::fail("signature was made with key {}, expected key {}", sig->key_id, key.key_id);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->signature.data());
  int verified = -1;
  if (sig->prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The hash must have the full 64 bytes, because in this mode the signature is made over the
    // hash instead of the file.
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return core::fail("signature does not match the update file");
  // The signed message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix. This ties the comment to this one signature.
  std::string global_message = sig->signature + sig->trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->global_signature.data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return core::fail("trusted comment signature does not match");
  return core::ok();
}

}  // namespace wendle::updater
