#pragma once
// Small hand-made asset tables for cases the embedded build cannot show
// (a corrupt body, a table without "/index.html").
#include <brotli/encode.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context/asset_gen.h"
#include "context/asset_table.h"

namespace wendle::test_tables {

struct OwnedTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<phf::Displacement> displacements;
  std::vector<AssetEntry> entries;
  std::vector<CspHash> no_hashes;
  EmbeddedAssetTable table;
};

inline std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// (path, body as stored); a body that is not Brotli stays as given.
inline std::unique_ptr<OwnedTable> make_table(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
  auto t = std::make_unique<OwnedTable>();
  for (const auto& [p, b] : files) {
    t->paths.push_back(p);
    t->bodies.push_back(b);
  }
  auto layout = asset_gen::generate_perfect_hash(t->paths, 7);
  if (!layout) return nullptr;
  t->displacements = layout->displacements;
  for (std::size_t slot : layout->slots) t->entries.push_back({t->paths[slot], t->bodies[slot]});
  t->table.assets = {layout->key, t->displacements, t->entries};
  return t;
}

}  // namespace wendle::test_tables
