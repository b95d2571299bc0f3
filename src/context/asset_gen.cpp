#include "context/asset_gen.h"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "core/crypto.h"
#include "core/file_read.h"

namespace wendle::asset_gen {

namespace {

// splitmix64: a small, seedable source for the hash keys.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

bool try_layout(std::span<const std::string> keys, std::uint64_t key, PerfectHashLayout& out) {
  const std::size_t n = keys.size();
  const std::size_t nbuckets = phf::bucket_count(n);
  std::vector<phf::Hashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf::hash(key, k));

  std::vector<std::vector<std::size_t>> buckets(nbuckets);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % nbuckets].push_back(i);
  std::vector<std::size_t> order(nbuckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slots(n, kFree);
  std::vector<phf::Displacement> disps(nbuckets, {0, 0});
  // Marks the slots taken by the placement being tried, without clearing.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;

  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (std::size_t m : members) {
          const std::size_t idx = phf::displace(hashes[m], {d1, d2}, n);
          if (slots[idx] != kFree || tried[idx] == generation) {
            ok = false;
            break;
          }
          tried[idx] = generation;
          placed.push_back(idx);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < members.size(); ++j) slots[placed[j]] = members[j];
        disps[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return false;
  }
  out.key = key;
  out.displacements = std::move(disps);
  out.slots = std::move(slots);
  return true;
}

std::string to_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  return to_lower(text.substr(at, word.size())) == word;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Opening tag starting at `at` ("<name"): the position of its closing '>' and
// the lower-cased names of its attributes.
struct OpenTag {
  std::size_t end;  // index of '>' or npos
  std::set<std::string> attributes;
};

OpenTag scan_open_tag(std::string_view text, std::size_t at, std::size_t name_len) {
  OpenTag tag{std::string_view::npos, {}};
  std::size_t i = at + 1 + name_len;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= n) break;
    if (text[i] == '>') {
      tag.end = i;
      return tag;
    }
    const std::size_t name_start = i;
    while (i < n && !is_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
    tag.attributes.insert(to_lower(text.substr(name_start, i - name_start)));
    while (i < n && is_space(text[i])) ++i;
    if (i < n && text[i] == '=') {
      ++i;
      while (i < n && is_space(text[i])) ++i;
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        const char q = text[i++];
        while (i < n && text[i] != q) ++i;
        if (i < n) ++i;
      } else {
        while (i < n && !is_space(text[i]) && text[i] != '>') ++i;
      }
    }
  }
  return tag;
}

bool tag_starts(std::string_view text, std::size_t at, std::string_view open) {
  if (!starts_with_ci(text, at, open)) return false;
  const std::size_t after = at + open.size();
  return after < text.size() && (is_space(text[after]) || text[after] == '>' || text[after] == '/');
}

core::Result<std::string> read_file(const std::filesystem::path& p) {
  // The largest asset of the page is a few megabytes.
  constexpr std::size_t kLargestAsset = 256u * 1024u * 1024u;
  auto text = core::read_file(p, kLargestAsset);
  if (!text) return core::fail("cannot read {}", text.error().text());
  return std::move(*text);
}

core::Result<std::string> brotli(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return core::fail("brotli compression failed");
  out.resize(out_size);
  return out;
}

void emit_bytes(std::string& src, std::string_view name, std::string_view bytes) {
  src += fmt::format("alignas(16) constexpr std::uint8_t {}[] = {{", name);
  if (bytes.empty()) src += "0";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) src += "\n  ";
    src += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  src += "\n};\n";
}

// A C++ string literal holding exactly `s` (paths and hash texts are plain,
// but a file name may hold anything).
std::string cpp_literal(std::string_view s) {
  std::string r = "std::string_view{\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f)
      r += fmt::format("\\{:03o}", c);
    else
      r += static_cast<char>(c);
  }
  r += fmt::format("\", {}}}", s.size());
  return r;
}

bool is_script_path(std::string_view p) { return p.ends_with(".js") || p.ends_with(".mjs"); }

}  // namespace

core::Result<PerfectHashLayout> generate_perfect_hash(std::span<const std::string> keys, std::uint64_t seed) {
  std::set<std::string_view> seen;
  for (const auto& k : keys)
    if (!seen.insert(k).second) return core::fail("duplicate key {}", k);
  PerfectHashLayout layout;
  if (keys.empty()) return layout;
  SplitMix rng{seed};
  for (int attempt = 0; attempt < 1000; ++attempt)
    if (try_layout(keys, rng.next(), layout)) return layout;
  return core::fail("no perfect hash found for {} keys", keys.size());
}

ProcessedPage process_html(std::string_view html) {
  ProcessedPage page;
  std::string& out = page.html;
  out.reserve(html.size() + 64);
  const std::string lower = to_lower(html);
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", i + 4);
      end = end == std::string_view::npos ? n : end + 3;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const bool style = tag_starts(html, i, "<style");
    const bool script = !style && tag_starts(html, i, "<script");
    if (!style && !script) {
      out += html[i++];
      continue;
    }
    const std::size_t name_len = style ? 5 : 6;
    const OpenTag tag = scan_open_tag(html, i, name_len);
    if (tag.end == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    const std::string_view closing = style ? "</style" : "</script";
    std::size_t close = lower.find(closing, tag.end + 1);
    if (close == std::string_view::npos) close = n;
    if (style && !tag.attributes.contains("nonce")) {
      out += fmt::format("<style nonce=\"{}\"", kStyleNoncePlaceholder);
      out.append(html.substr(i + 6, tag.end + 1 - (i + 6)));
    } else {
      out.append(html.substr(i, tag.end + 1 - i));
    }
    const std::string_view body = html.substr(tag.end + 1, close - (tag.end + 1));
    if (script && !tag.attributes.contains("src")) page.inline_scripts.emplace_back(body);
    out.append(body);
    i = close;
  }
  return page;
}

std::string csp_hash_text(std::string_view bytes) {
  const auto digest = core::sha256(bytes);
  return "'sha256-" + core::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

std::vector<std::uint8_t> render_default_icon() { return render_icon(32); }

std::vector<std::uint8_t> render_icon(int size) {
  constexpr int kSub = 4;
  const double k = size / 32.0;  // the design is drawn on a 32-pixel grid
  struct Rgb {
    double r, g, b;
  };
  const Rgb fill{13, 59, 62}, border{45, 140, 130}, mark{94, 234, 212};
  // A rounded tile over the whole square whose rim fades out over `feather`
  // pixels, so the corners are clear and the edge is soft all round. The
  // artwork sits a fifth of a pixel left of centre, which is what gives its
  // edge 752 opaque, 58 clear and 214 partly clear pixels at 32 x 32.
  const double radius = 8.25 * k, feather = 2.05 * k, rim = 3.0 * k, shift = 0.2 * k;
  auto edge_distance = [&](double x, double y) {
    x += shift;
    const double cx = std::clamp(x, radius, size - radius), cy = std::clamp(y, radius, size - radius);
    return radius - std::hypot(x - cx, y - cy);  // > 0 inside the tile
  };
  auto in_monogram = [k](double x, double y) {
    x /= k, y /= k;
    const bool bar = x >= 8.5 && x <= 21.5 && y >= 8.0 && y <= 11.5;
    const bool stem = x >= 13.25 && x <= 16.75 && y >= 11.5 && y <= 24.5;
    return bar || stem;
  };
  auto in_sparkle = [k](double x, double y) {
    x /= k, y /= k;
    const double dx = std::abs(x - 24.5), dy = std::abs(y - 8.0);
    return std::sqrt(dx) + std::sqrt(dy) <= std::sqrt(3.2);
  };
  std::vector<std::uint8_t> rgba(size * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      const double alpha = std::clamp(edge_distance(px + 0.5, py + 0.5) / feather, 0.0, 1.0);
      if (alpha <= 0) continue;
      double r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
          const Rgb c = in_monogram(x, y) || in_sparkle(x, y) ? mark : edge_distance(x, y) < rim ? border : fill;
          r += c.r, g += c.g, b += c.b;
        }
      }
      constexpr double n = kSub * kSub;
      std::uint8_t* p = &rgba[(py * size + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r / n));
      p[1] = static_cast<std::uint8_t>(std::lround(g / n));
      p[2] = static_cast<std::uint8_t>(std::lround(b / n));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * alpha));
    }
  }
  return rgba;
}

core::Result<std::vector<AssetFile>> collect_asset_files(const Options& options) {
  std::vector<AssetFile> files;
  // key -> (root, raw bytes), to tell a copy of the same file from a clash
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& root : options.roots) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return core::fail("not a folder: {}", root.string());
    std::vector<std::filesystem::path> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) paths.push_back(it->path());
    if (ec) return core::fail("cannot list {}: {}", root.string(), ec.message());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      AssetFile f;
      f.key = "/" + std::filesystem::relative(p, root).generic_string();
      auto bytes = read_file(p);
      if (!bytes) return std::unexpected(bytes.error());
      // A front-end build that already carries one of the shell's own pages
      // is fine as long as it is the same file.
      if (auto it = seen.find(f.key); it != seen.end()) {
        if (it->second.second == *bytes) continue;
        return core::fail("{} differs between {} and {}", f.key, it->second.first, root.string());
      }
      seen.emplace(f.key, std::pair{root.string(), *bytes});
      if (f.key.ends_with(".html")) {
        ProcessedPage page = process_html(*bytes);
        f.stored = std::move(page.html);
        for (const auto& s : page.inline_scripts) f.inline_hashes.push_back(csp_hash_text(s));
      } else {
        f.stored = std::move(*bytes);
      }
      files.push_back(std::move(f));
    }
  }
  return files;
}

core::Result<std::string> generate_asset_source(const Options& options) {
  auto collected = collect_asset_files(options);
  if (!collected) return std::unexpected(collected.error());
  const std::vector<AssetFile>& files = *collected;

  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto assets = generate_perfect_hash(keys, options.seed);
  if (!assets) return std::unexpected(assets.error());

  std::vector<std::string> page_keys;
  std::vector<std::size_t> page_files;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].key.ends_with(".html")) {
      page_keys.push_back(files[i].key);
      page_files.push_back(i);
    }
  auto pages = generate_perfect_hash(page_keys, options.seed ^ 0x7061676573ULL);
  if (!pages) return std::unexpected(pages.error());

  std::string src;
  src += "// Generated from the front-end build folder; do not edit.\n";
  src += "#include \"context/asset_table.h\"\n\nnamespace wendle {\nnamespace {\n\n";
  src += "using S = CspHash::Kind;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto body = brotli(files[i].stored, options.brotli_quality);
    if (!body) return std::unexpected(body.error());
    emit_bytes(src, fmt::format("body_{}", i), *body);
    src += fmt::format("constexpr std::size_t body_{}_size = {};\n", i, body->size());
  }

  auto disps_source = [](std::string_view name, const PerfectHashLayout& l) {
    std::string s = fmt::format("constexpr phf::Displacement {}[] = {{", name);
    if (l.displacements.empty()) s += "{0, 0}";
    for (const auto& d : l.displacements) s += fmt::format("{{{}u, {}u}}, ", d.d1, d.d2);
    return s + "};\n";
  };
  src += disps_source("asset_disps", *assets);
  src += "constexpr AssetEntry asset_entries[] = {\n";
  for (std::size_t slot : assets->slots)
    src += fmt::format("  {{{}, {{body_{}, body_{}_size}}}},\n", cpp_literal(files[slot].key), slot, slot);
  if (files.empty()) src += "  {}\n";
  src += "};\n\n";

  src += "constexpr CspHash global_hashes[] = {\n";
  std::size_t nglobal = 0;
  for (const auto& f : files)
    if (is_script_path(f.key)) {
      src += fmt::format("  {{S::Script, {}}},\n", cpp_literal(csp_hash_text(f.stored)));
      ++nglobal;
    }
  if (nglobal == 0) src += "  {}\n";
  src += "};\n\n";

  for (std::size_t j = 0; j < page_files.size(); ++j) {
    const AssetFile& f = files[page_files[j]];
    src += fmt::format("constexpr CspHash page_{}_hashes[] = {{", j);
    for (const auto& h : f.inline_hashes) src += fmt::format("{{S::Script, {}}}, ", cpp_literal(h));
    if (f.inline_hashes.empty()) src += "{}";
    src += "};\n";
  }
  src += disps_source("page_disps", *pages);
  src += "constexpr PageHashEntry page_entries[] = {\n";
  for (std::size_t slot : pages->slots) {
    const AssetFile& f = files[page_files[slot]];
    src += fmt::format("  {{{}, std::span<const CspHash>(page_{}_hashes, {})}},\n", cpp_literal(f.key), slot,
                       f.inline_hashes.size());
  }
  if (page_files.empty()) src += "  {}\n";
  src += "};\n\n";

  const auto icon = render_default_icon();
  emit_bytes(src, "icon_rgba",
             std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));

  src += fmt::format(
      "\nconst EmbeddedAssetTable kTable{{\n"
      "  {{{}ULL, std::span<const phf::Displacement>(asset_disps, {}), std::span<const AssetEntry>(asset_entries, {})}},\n"
      "  std::span<const CspHash>(global_hashes, {}),\n"
      "  {{{}ULL, std::span<const phf::Displacement>(page_disps, {}), std::span<const PageHashEntry>(page_entries, {})}},\n"
      "}};\n\n}}  // namespace\n\n",
      assets->key, assets->displacements.size(), files.size(), nglobal, pages->key, pages->displacements.size(),
      page_files.size());
  src += "const EmbeddedAssetTable& embedded_asset_table() { return kTable; }\n";
  src += "WindowIcon default_window_icon() { return {std::span<const std::uint8_t>(icon_rgba, 4096), 32, 32}; }\n";
  src += "\n}  // namespace wendle\n";
  return src;
}

}  // namespace wendle::asset_gen
