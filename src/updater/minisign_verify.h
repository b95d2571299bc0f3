#pragma once
// Verification of minisign signatures: Ed25519 over the file ("Ed") or over
// its BLAKE2b-512 hash ("ED"), then the global signature over the signature
// and the trusted comment.
#include <span>
#include <string>
#include <string_view>

#include "context/context.h"
#include "core/result.h"

namespace wendle::updater {

struct MinisignSignature {
  bool prehashed = false;
  std::string key_id;  // 16 upper-case hex digits
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The four-line text of a .minisig file.
core::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Fails with the reason when the data, the key or the trusted comment do not
// match.
core::Status minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const unsigned char> data);

}  // namespace wendle::updater
