#pragma once
// Build-time side of the embedded asset table: perfect-hash generation, the
// page rewrite and inline-script hashing, and the emitted C++ source.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/perfect_hash.h"
#include "core/result.h"

namespace wendle::asset_gen {

inline constexpr std::string_view kStyleNoncePlaceholder = "__WENDLE_STYLE_NONCE__";

struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<phf::Displacement> displacements;
  // slots[i] is the index (into the input keys) of the key stored at entry i.
  std::vector<std::size_t> slots;
};

// Finds a key and displacements under which every key lands on its own entry.
// Deterministic for a given seed, so builds are reproducible. Duplicate keys
// are an error.
core::Result<PerfectHashLayout> generate_perfect_hash(std::span<const std::string> keys, std::uint64_t seed);

struct ProcessedPage {
  std::string html;                         // with the style nonce placeholder added
  std::vector<std::string> inline_scripts;  // exact text of each script without src
};

// Adds nonce="__WENDLE_STYLE_NONCE__" to every inline style element that has no
// nonce and collects the bodies of the inline script elements, in page order.
ProcessedPage process_html(std::string_view html);

// "'sha256-<Base64 of SHA-256>'".
std::string csp_hash_text(std::string_view bytes);

// 32 x 32 RGBA pixels of the default window icon.
std::vector<std::uint8_t> render_default_icon();
// The same design at `size` x `size` (the bundle icons).
std::vector<std::uint8_t> render_icon(int size);

struct Options {
  std::vector<std::filesystem::path> roots;  // each file keyed by its path below its root
  int brotli_quality = 11;
  std::uint64_t seed = 0x5745'4e44'4c45'0001ULL;
};

struct AssetFile {
  std::string key;                         // "/assets/x.js"
  std::string stored;                      // bytes as stored (pages rewritten)
  std::vector<std::string> inline_hashes;  // of a page's inline scripts
};

// Every file under the roots, keyed by its path below its root. The same key
// under two roots is one file when the bytes agree, an error otherwise.
core::Result<std::vector<AssetFile>> collect_asset_files(const Options& options);

// The C++ source that defines embedded_asset_table() and default_window_icon().
core::Result<std::string> generate_asset_source(const Options& options);

}  // namespace wendle::asset_gen
