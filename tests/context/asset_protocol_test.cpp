/*
 * Checks how embedded assets are served: a request path or URI is resolved against a table with
 * fallbacks, and an HTML answer also gets a Content-Security-Policy built from a configured one.
 * Most tests go through serve_asset with the real embedded table and then compare the body with
 * the headers of the same answer. Small made-up tables and counting or failing nonce sources stand
 * in where a test needs exact values or an error.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "context/asset_protocol.h"
#include "context/context.h"
#include "test_tables.h"

using namespace wendle;

namespace {

const std::string kPolicy(ContextConstants::kDefaultContentSecurityPolicy);

std::string body_text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The sources of one directive of a served policy.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  // An absent directive gives an empty list. The space after the name keeps "script-src" from
  // matching "script-src-elem".
  std::vector<std::string> out;
  const std::size_t at = policy.find(name + " ");
  if (at == std::string::npos) return out;
  // Cuts from after the name to the next semicolon. In "default-src 'none'; ..." the semicolon is
  // at 18, so 18 - 0 - 11 - 1 leaves the 6 characters of 'none'. For a last directive find gives
  // npos, and substr stops at the end of the policy.
  std::string rest = policy.substr(at + name.size() + 1, policy.find(';', at) - at - name.size() - 1);
  std::istringstream in(rest);
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(AssetProtocol, ResolvesPathsWithTheirFallbacks) {
  const auto& table = embedded_asset_table();
  struct Case {
    std::string_view request, resolved, mime;
  };
  // The forms a request may fall back to: a leading slash added, ".html" appended, "/index.html"
  // under the path, and at last the root page, which is why an unknown path still answers 200.
  const Case cases[] = {
      {"/pip.html", "/pip.html", "text/html"},
      {"pip.html", "/pip.html", "text/html"},
      {"/pip", "/pip.html", "text/html"},
      {"/keelwork", "/keelwork/index.html", "text/html"},
      {"/keelwork/", "/keelwork/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets/logo-Za9Kq1Ue.png", "/assets/logo-Za9Kq1Ue.png", "image/png"},
      {"/pdf.worker.min.mjs", "/pdf.worker.min.mjs", "text/javascript"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/assets/index-Qm3vT8xa.css", "/assets/index-Qm3vT8xa.css", "text/css"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(table, kPolicy, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.resolved_path, c.resolved) << c.request;
    EXPECT_EQ(r.mime_type, c.mime) << c.request;
    // Two spellings of one name: header lookup must ignore case. A null here has to end the test
    // before the next line dereferences it.
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.mime);
    // Only pages carry the policy; scripts, styles and images go without.
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.mime == "text/html") << c.request;
    EXPECT_EQ(body_text(r).empty(), false);
  }
  const AssetResponse png = serve_asset(table, kPolicy, "/assets/logo-Za9Kq1Ue.png");
  EXPECT_EQ(png.body, *table.get("/assets/logo-Za9Kq1Ue.png"));

  // Query and fragment play no part in finding the asset.
  for (std::string_view uri : {"wendle://localhost/pip", "wendle://localhost/pip?x=1", "wendle://localhost/pip#top"})
    EXPECT_EQ(serve_asset_uri(table, kPolicy, uri).resolved_path, "/pip.html") << uri;
  EXPECT_EQ(serve_asset_uri(table, kPolicy, "wendle://localhost").resolved_path, "/index.html");
  EXPECT_EQ(serve_asset_uri(table, kPolicy, "wendle://localhost/assets/chunk%2DDq81xZ0w.js").resolved_path,
            "/assets/chunk-Dq81xZ0w.js");
  // A decoded path is taken as it stands: a literal "%2D" names no key.
  EXPECT_EQ(serve_asset(table, kPolicy, "/assets/chunk%2DDq81xZ0w.js").resolved_path, "/index.html");
}

TEST(AssetProtocol, NotFoundWhenNoFormExistsAndCorruptBodiesFallThrough) {
  // This table has no "/index.html", so the last fallback fails too and a 404 can be reached.
  auto t = test_tables::make_table({{"/docs", {0x01, 0x02}},  // not a Brotli stream
                                {"/docs.html", test_tables::brotli("<p>docs</p>")},
                                {"/a.txt", test_tables::brotli("a")}});
  ASSERT_TRUE(t);
  // The exact key "/docs" exists but cannot be decompressed, so the next form, "/docs.html", must
  // answer instead of an error.
  const AssetResponse docs = serve_asset(t->table, kPolicy, "/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.resolved_path, "/docs.html");
  EXPECT_EQ(body_text(docs), "<p>docs</p>");

  const AssetResponse missing = serve_asset(t->table, kPolicy, "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_TRUE(missing.headers.empty());
}

TEST(AssetProtocol, EachAnswerCarriesFreshStyleNoncesNamedInItsOwnHeader) {
  const auto& table = embedded_asset_table();
  // Kept across the three answers, so a nonce repeated by a later one is caught.
  std::set<std::string> seen;
  const std::regex in_page("nonce=\"([0-9]+)\"");
  for (int i = 0; i < 3; ++i) {
    const AssetResponse r = serve_asset(table, kPolicy, "/pip.html");
    ASSERT_EQ(r.status, 200);
    const std::string page = body_text(r);
    EXPECT_EQ(page.find("__WENDLE_STYLE_NONCE__"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, in_page));
    const std::string nonce = m[1];
    EXPECT_TRUE(seen.insert(nonce).second) << "nonce reused: " << nonce;
    const auto style = directive(*r.header("Content-Security-Policy"), "style-src");
    EXPECT_TRUE(contains(style, "'nonce-" + nonce + "'"));
    // Adding the nonce must not list 'self' a second time.
    EXPECT_EQ(std::count(style.begin(), style.end(), "'self'"), 1);
  }
}

TEST(AssetProtocol, EveryPagePolicyNamesItsInlineHashAndAllScriptHashes) {
  const auto& table = embedded_asset_table();
  int pages = 0;
  for (const auto& entry : table.iter()) {
    if (!entry.path.ends_with(".html")) continue;
    ++pages;
    const AssetResponse r = serve_asset(table, kPolicy, entry.path);
    // A page that fell back to another would be checked against the wrong hashes.
    ASSERT_EQ(r.resolved_path, entry.path);
    const std::string policy = *r.header("Content-Security-Policy");
    const auto script = directive(policy, "script-src");
    for (const CspHash& h : table.csp_hashes(entry.path)) EXPECT_TRUE(contains(script, h.text)) << entry.path;
    // Needs an entry with at least one hash for every page in the table.
    EXPECT_TRUE(contains(script, table.page_hashes.find(entry.path)->hashes[0].text));
    // The configured sources stay first and in order; the other directives are untouched.
    EXPECT_EQ(std::vector<std::string>(script.begin(), script.begin() + 5),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'unsafe-eval'", "http://localhost:8180",
                                        "https://localhost:8180"}));
    EXPECT_EQ(directive(policy, "connect-src"), directive(kPolicy, "connect-src"));
    EXPECT_EQ(directive(policy, "frame-src"), directive(kPolicy, "frame-src"));
  }
  // Keeps the test from passing on a table where the loop found no pages.
  EXPECT_GE(pages, 4);
}

TEST(AssetProtocol, ScriptPlaceholdersGetTheirOwnNoncesAndMissingDirectivesAreAdded) {
  // Predictable nonces, 100 then 101, let the whole policy be compared as text.
  std::uint64_t next = 100;
  const NonceSource counting = [&]() -> core::Result<std::uint64_t> { return next++; };
  std::string page =
      "<script nonce=\"__WENDLE_SCRIPT_NONCE__\">a()</script><script nonce=\"__WENDLE_SCRIPT_NONCE__\">b()</script>";
  // One hash of each kind, to show that each goes to its own directive. The policy below has no
  // style-src, so one is appended, starting with 'self'.
  const std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-s'"}, {CspHash::Kind::Style, "'sha256-t'"}};
  auto policy = page_content_security_policy("default-src 'none'; script-src https://x", page, hashes, counting);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy,
            "default-src 'none'; script-src https://x 'self' 'nonce-100' 'nonce-101' 'sha256-s'; "
            "style-src 'self' 'sha256-t'");
  // The page is rewritten in place, its nonces in the same order as in the policy.
  EXPECT_EQ(page, "<script nonce=\"100\">a()</script><script nonce=\"101\">b()</script>");

  std::string plain = "<p>no placeholders</p>";
  // With no placeholders and no hashes there is nothing to add, and the policy comes back
  // unchanged.
  EXPECT_EQ(*page_content_security_policy("default-src 'self'", plain, {}, counting), "default-src 'self'");

  // Without a nonce the page cannot be filled in, so the answer is an error, not a page with its
  // placeholder left.
  const NonceSource broken = []() -> core::Result<std::uint64_t> { return core::fail("no entropy"); };
  EXPECT_EQ(serve_asset(embedded_asset_table(), kPolicy, "/pip.html", broken).status, 500);
}
