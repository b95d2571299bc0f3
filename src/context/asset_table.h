#pragma once
// The embedded front-end build: compressed bodies keyed by URL path in a
// perfect-hash map, the script hashes the content security policy needs, and
// the default window icon. All of it is read-only data generated at build
// time; nothing here owns or copies it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/perfect_hash.h"

namespace wendle {

struct CspHash {
  enum class Kind : std::uint8_t { Script, Style };
  Kind kind;
  // "'sha256-<Base64 digest>'", ready to put in a policy directive.
  std::string_view text;
};

struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> body;  // one complete Brotli stream
};

struct PageHashEntry {
  std::string_view path;
  std::span<const CspHash> hashes;
};

template <class Entry>
struct PerfectHashMap {
  std::uint64_t key = 0;
  std::span<const phf::Displacement> displacements;
  std::span<const Entry> entries;

  // The one entry the lookup probes for `path`, whatever its stored path.
  std::size_t slot_of(std::string_view path) const {
    return phf::slot_of(key, displacements, entries.size(), path);
  }
  const Entry* find(std::string_view path) const {
    const std::size_t i = slot_of(path);
    if (i == phf::npos || entries[i].path != path) return nullptr;
    return &entries[i];
  }
};

struct EmbeddedAssetTable {
  PerfectHashMap<AssetEntry> assets;
  std::span<const CspHash> global_hashes;
  PerfectHashMap<PageHashEntry> page_hashes;

  // The uncompressed body, or nothing when the path is missing or its body
  // does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  std::span<const AssetEntry> iter() const { return assets.entries; }
  // The page's own inline-script hashes, then every global script hash.
  std::vector<CspHash> csp_hashes(std::string_view page_path) const;
};

// Brotli-decodes one body; nothing for a body that is not one complete stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> body);

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 8 bits per channel
  std::uint32_t width;
  std::uint32_t height;
};

// Generated: the table built from the front-end folder and the default icon.
const EmbeddedAssetTable& embedded_asset_table();
WindowIcon default_window_icon();

}  // namespace wendle
