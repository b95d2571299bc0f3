/*
 * Holds the embedded asset table to the folders it is generated from, which are read again at run
 * time and compared by key, content and script hash. The generator's own steps are also run alone
 * on small inputs: perfect hashing, the page rewrite and the folder scan. The remaining tests
 * cover compressed bodies that cannot be unpacked and the pixels of the default window icon. The
 * helpers rebuild keys, page text and hash strings independently of the table, so an error in the
 * table is not repeated in the expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>

#include "context/asset_gen.h"
#include "context/asset_table.h"
#include "core/crypto.h"
#include "test_tables.h"

namespace fs = std::filesystem;
using namespace wendle;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of the folders the table is generated from, by key.
std::map<std::string, std::string> source_files() {
  // A key is the path below its root with a leading slash, so both roots share one key space. The
  // pages folder is read last, and its file replaces a front-end file of the same key.
  std::map<std::string, std::string> files;
  for (const fs::path& root : {fs::path(WENDLE_FRONTEND_DIR), fs::path(WENDLE_PAGES_DIR)})
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files["/" + fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  return files;
}

// Undoes the style rewrite, so that a stored page can be compared with its source file. Each pass
// erases one attribute and searches again from the start; the page gets shorter each time, so the
// loop ends.
std::string without_style_placeholder(std::string page) {
  const std::string attr = " nonce=\"__WENDLE_STYLE_NONCE__\"";
  for (std::size_t at; (at = page.find(attr)) != std::string::npos;) page.erase(at, attr.size());
  return page;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds a hash in the form a Content-Security-Policy lists it, with the single quotes as part of
// the text.
std::string sha256_source(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return "'sha256-" + core::base64_encode(std::span<const std::uint8_t>(d)) + "'";
}

}  // namespace

TEST(PerfectHashGeneration, PlacesEveryKeyForManySizes) {
  // The sizes include the empty set, a single key and both sides of a multiple of five, where the
  // number of displacements changes.
  for (std::size_t n : {0u, 1u, 2u, 5u, 6u, 11u, 64u, 344u, 1000u}) {
    std::vector<std::string> keys;
    // The index alone keeps the keys distinct; the multiplied hex part varies their length and
    // characters.
    for (std::size_t i = 0; i < n; ++i) keys.push_back(fmt::format("/assets/chunk-{}-{:x}.js", i, i * 2654435761u));
    auto layout = asset_gen::generate_perfect_hash(keys, 42);
    ASSERT_TRUE(layout) << n << ": " << layout.error();
    // One displacement serves up to five keys, rounded up: 5 keys need 1, 6 need 2, 11 need 3 and
    // 0 need none.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5) << n;
    // An entry of slots is the index of the key stored there. As many distinct entries as keys
    // means that no key was placed twice.
    std::set<std::size_t> used(layout->slots.begin(), layout->slots.end());
    EXPECT_EQ(used.size(), n);
    for (const auto& d : layout->displacements) {
      EXPECT_LT(d.d1, std::max<std::size_t>(n, 1));
      EXPECT_LT(d.d2, std::max<std::size_t>(n, 1));
    }
    // Checks the round trip: hashing the key stored in a slot must lead back to that same slot, or
    // a lookup would probe the wrong entry.
    for (std::size_t slot = 0; slot < n; ++slot)
      EXPECT_EQ(phf::slot_of(layout->key, layout->displacements, n, keys[layout->slots[slot]]), slot) << n;
  }
  // Equal keys hash alike under every seed, so no layout can separate them. The generator has to
  // report this instead of trying seeds without end.
  const std::vector<std::string> dup = {"/a", "/b", "/a"};
  EXPECT_FALSE(asset_gen::generate_perfect_hash(dup, 1));
}

TEST(EmbeddedAssetTable, EveryFileIsFoundWithItsOwnBytes) {
  const auto& table = embedded_asset_table();
  const auto files = source_files();
  ASSERT_FALSE(files.empty());
  // Equal counts, together with the hit for each file below, leave no room for an entry without a
  // source file.
  EXPECT_EQ(table.iter().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const AssetEntry* entry = table.assets.find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->path, key);
    auto body = table.get(key);
    ASSERT_TRUE(body) << key;
    // Pages are stored with the nonce placeholder in their style tags, so it is taken out first.
    // Other files must match byte for byte.
    if (key.ends_with(".html"))
      EXPECT_EQ(without_style_placeholder(as_text(*body)), bytes) << key;
    else
      EXPECT_EQ(as_text(*body), bytes) << key;
  }
}

// A perfect hash gives a slot for unknown strings too, so a lookup is right only if it also
// compares the whole path with the entry it lands on.
TEST(EmbeddedAssetTable, AKeyOneByteOffIsMissingEvenOnTheSameEntry) {
  const auto& table = embedded_asset_table();
  std::set<std::string> keys;
  for (const auto& e : table.iter()) keys.emplace(e.path);
  std::size_t same_slot = 0;
  for (const auto& e : table.iter()) {
    const std::size_t slot = table.assets.slot_of(e.path);
    for (std::size_t pos = 0; pos < e.path.size(); ++pos) {
      // XOR with a nonzero value always changes the byte and keeps the length, so a comparison of
      // lengths alone cannot reject these keys.
      for (int delta : {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31}) {
        std::string off(e.path);
        off[pos] = static_cast<char>(off[pos] ^ delta);
        // A changed byte can produce another real key, as '1' ^ 3 is '2'; such a key is rightly
        // found.
        if (keys.contains(off)) continue;
        EXPECT_EQ(table.assets.find(off), nullptr) << off;
        EXPECT_FALSE(table.get(off)) << off;
        if (table.assets.slot_of(off) == slot) ++same_slot;
      }
    }
    // One byte more and one byte less catch a comparison that stops at the shorter of the two
    // strings.
    std::string longer = std::string(e.path) + "x";
    EXPECT_FALSE(table.get(longer));
    EXPECT_FALSE(table.get(std::string(e.path.substr(0, e.path.size() - 1))));
  }
  // Some altered keys probe the very entry of their original.
  EXPECT_GT(same_slot, 0u);
}

TEST(EmbeddedAssetTable, ScriptHashesCoverEveryScriptAndInlineScript) {
  const auto& table = embedded_asset_table();
  const auto files = source_files();
  // Multisets, because two scripts with the same content must be listed twice; a set would hide a
  // lost duplicate.
  std::multiset<std::string> expected, global;
  for (const auto& [key, bytes] : files)
    if (key.ends_with(".js") || key.ends_with(".mjs")) expected.insert(sha256_source(bytes));
  for (const auto& h : table.global_hashes) {
    EXPECT_EQ(h.kind, CspHash::Kind::Script);
    // The opening quote and "sha256-" take 8 characters, the base64 of 32 bytes takes 44 and the
    // closing quote 1, which makes 53.
    EXPECT_EQ(h.text.size(), 53u);
    global.emplace(h.text);
  }
  EXPECT_EQ(global, expected);
  // Files with identical content give identical entries.
  EXPECT_EQ(global.count(sha256_source(files.at("/assets/chunk-Dq81xZ0w.js"))), 2u);

  for (const auto& [key, bytes] : files) {
    if (!key.ends_with(".html")) continue;
    // The text between the tags of each script element without src.
    std::vector<std::string> inline_scripts;
    // A plain scan that knows lower-case tags and takes the first '>' as the end of the opening
    // tag, so the source pages must keep to that form.
    for (std::size_t at = bytes.find("<script"); at != std::string::npos; at = bytes.find("<script", at + 1)) {
      const std::size_t open_end = bytes.find('>', at);
      if (bytes.substr(at, open_end - at).find(" src=") != std::string::npos) continue;
      // For "<script>i()</script>" open_end is 7 and the closing tag starts at 11, so 11 - 7 - 1 =
      // 3 characters are taken, whitespace included.
      inline_scripts.push_back(bytes.substr(open_end + 1, bytes.find("</script>", open_end) - open_end - 1));
    }
    const PageHashEntry* page = table.page_hashes.find(key);
    ASSERT_NE(page, nullptr) << key;
    // A page without inline scripts still needs an entry, with an empty list. The sizes must agree
    // before the loop indexes both lists, which follow the order of the scripts in the page.
    ASSERT_EQ(page->hashes.size(), inline_scripts.size()) << key;
    for (std::size_t i = 0; i < inline_scripts.size(); ++i)
      EXPECT_EQ(page->hashes[i].text, sha256_source(inline_scripts[i])) << key;
    const auto listed = table.csp_hashes(key);
    EXPECT_EQ(listed.size(), inline_scripts.size() + table.global_hashes.size());
  }
  // A key that is not a page has no hashes of its own and gets just the global ones.
  EXPECT_EQ(table.csp_hashes("/assets/index-Bf7cK2pL.js").size(), table.global_hashes.size());
}

TEST(PageRewrite, MarksStylesAndCollectsInlineScripts) {
  struct Case {
    std::string html, stored;
    std::vector<std::string> scripts;
  };
  // A style tag gets the placeholder unless it already has a nonce, and its name comes out in
  // lower case. Longer tag names, script text and HTML comments stay as they are. A quoted '>'
  // does not end a tag, and script text keeps its whitespace because the hash covers the exact
  // bytes.
  const Case cases[] = {
      {"<style>a{}</style>", "<style nonce=\"__WENDLE_STYLE_NONCE__\">a{}</style>", {}},
      {"<STYLE media=\"x\">a{}</STYLE>", "<style nonce=\"__WENDLE_STYLE_NONCE__\" media=\"x\">a{}</STYLE>", {}},
      {"<style nonce=\"abc\">a{}</style>", "<style nonce=\"abc\">a{}</style>", {}},
      {"<styles>x</styles>", "<styles>x</styles>", {}},
      {"<script src=\"/a.js\"></script><script>one()</script>", "<script src=\"/a.js\"></script><script>one()</script>",
       {"one()"}},
      {"<script type=\"module\" data-x='>'>\n two() \n</script>", "<script type=\"module\" data-x='>'>\n two() \n</script>",
       {"\n two() \n"}},
      {"<script>var s = \"<style>\";</script>", "<script>var s = \"<style>\";</script>", {"var s = \"<style>\";"}},
      {"<!-- <script>no()</script> <style> -->", "<!-- <script>no()</script> <style> -->", {}},
      {"<SCRIPT>up()</SCRIPT>", "<SCRIPT>up()</SCRIPT>", {"up()"}},
  };
  for (const auto& c : cases) {
    const auto page = asset_gen::process_html(c.html);
    EXPECT_EQ(page.html, c.stored) << c.html;
    EXPECT_EQ(page.inline_scripts, c.scripts) << c.html;
  }
}

TEST(AssetBodies, ABodyThatDoesNotDecompressIsMissing) {
  const auto good = test_tables::brotli("hello");
  auto truncated = good;
  truncated.pop_back();
  // The stream is complete here, but a leftover byte after its end must be refused as well.
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef};
  ASSERT_TRUE(brotli_decompress(good));
  EXPECT_FALSE(brotli_decompress(truncated));
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress(garbage));

  // The damaged body sits under a real key, so get() has to fail at unpacking, without harm to the
  // other entry.
  auto t = test_tables::make_table({{"/ok.txt", good}, {"/bad.txt", garbage}});
  ASSERT_TRUE(t);
  EXPECT_EQ(as_text(*t->table.get("/ok.txt")), "hello");
  EXPECT_FALSE(t->table.get("/bad.txt"));

  // With no entries there is no slot to probe, so a lookup must give up before it indexes
  // anything.
  const EmbeddedAssetTable empty{};
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_TRUE(empty.csp_hashes("/index.html").empty());
}

TEST(DefaultWindowIcon, IsARoundedTileWithSoftEdges) {
  const WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row with four bytes each and alpha last: (16, 16) is at (16 * 32 +
  // 16) * 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  int opaque = 0, clear = 0, partial = 0;
  for (int i = 0; i < 1024; ++i) {
    const auto a = icon.rgba[i * 4 + 3];
    (a == 255 ? opaque : a == 0 ? clear : partial)++;
  }
  // The three counts add up to the 1024 pixels, so a change to the tile's shape or its smoothing
  // shows here.
  EXPECT_EQ(opaque, 752);
  EXPECT_EQ(clear, 58);
  EXPECT_EQ(partial, 214);  // the anti-aliased edge
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());  // never copied
}

TEST(AssetCollection, KeysFollowTheFoldersAndCopiesOfTheSameFileMerge) {
  // mkdtemp writes the chosen name over the X characters in place, so the path is taken from templ
  // only after the call.
  std::string templ = (fs::temp_directory_path() / "wendle-assets-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const fs::path base = templ;
  auto write = [&](const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // folders are scanned.
    std::ofstream(p, std::ios::binary) << text;
  };
  write(base / "front/index.html", "<style>b{}</style><script>i()</script>");
  write(base / "front/assets/a b.js", "a()");
  write(base / "front/pip.html", "<script>p()</script>");
  write(base / "pages/pip.html", "<script>p()</script>");
  write(base / "clash/pip.html", "<script>other()</script>");

  auto files = asset_gen::collect_asset_files({{base / "front", base / "pages"}});
  ASSERT_TRUE(files) << files.error();
  // The map points into *files, which must stay unchanged while by_key is in use.
  std::map<std::string, const asset_gen::AssetFile*> by_key;
  for (const auto& f : *files) by_key[f.key] = &f;
  // Four files give three entries, since the two equal copies of pip.html share a key.
  ASSERT_EQ(files->size(), 3u);
  ASSERT_EQ(by_key.size(), 3u);
  for (std::string_view key : {"/index.html", "/assets/a b.js", "/pip.html"}) EXPECT_TRUE(by_key.count(std::string(key)));
  EXPECT_EQ(by_key.at("/index.html")->stored,
            "<style nonce=\"__WENDLE_STYLE_NONCE__\">b{}</style><script>i()</script>");
  EXPECT_EQ(by_key.at("/index.html")->inline_hashes, std::vector<std::string>{sha256_source("i()")});
  EXPECT_EQ(by_key.at("/assets/a b.js")->stored, "a()");

  // The same key with different content cannot be merged, and the error must name the key in
  // question.
  auto clash = asset_gen::collect_asset_files({{base / "front", base / "clash"}});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text().find("/pip.html"), std::string::npos);
  EXPECT_FALSE(asset_gen::collect_asset_files({{base / "missing"}}));
  fs::remove_all(base);
}
