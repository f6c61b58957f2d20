/*
 * Checks how a request path becomes an embedded file with a status and headers, using a small
 * table that from_files builds in memory. The tests call serve_embedded and complete_page_policy
 * directly, so they need neither a web view nor a socket. Nonces come from a callback the caller
 * passes in, which lets a test fix their values. The last test hands raw arrays to the table
 * instead, to reach the handling of a stored body that cannot be read.
 */
#include <gtest/gtest.h>

#include "platform/embedded_files.hpp"

using namespace velmora;
using namespace velmora::platform;

namespace {

// Holds no nonce placeholder, so it must be served byte for byte; PagePolicyHoldsEveryScriptHash
// compares the body with it.
const char kPage[] = "<!doctype html><html><head></head><body><div id=\"root\"></div></body></html>";
// script-src stands in the middle, so a test can tell hashes added to that directive from text
// appended to the end of the policy.
const char kCsp[] = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' velmora://localhost; object-src 'none'";

// The two .js entries are the two hashes PagePolicyHoldsEveryScriptHash counts, so a further
// script here changes that test. Bodies with NUL bytes give their length, since a plain literal
// would be cut at the first NUL.
EmbeddedFileTable sample_table() {
  return EmbeddedFileTable::from_files({
      {"/index.html", kPage},
      {"/theme-boot.js", "(function(){})();\n"},
      {"/capacitor-layout-boot.js", "(function(){return;})();\n"},
      {"/assets/index-abc.css", "body{margin:0}"},
      {"/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/favicon-16x16.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"/assets/app.wasm", std::string("\0asm\1\0\0\0", 8)},
      {"/assets/font.woff2", "wOF2rest"},
      {"/.well-known/velmora/golden/SHA256SUMS", "abc  manifest.json\n"},
      {"/.well-known/velmora/golden/manifest.json", "{\"epoch\":67}\n"},
      {"/.well-known/velmora/golden/manifest.sig", std::string(128, 'a') + "\n"},
  });
}

// Returns the first header of exactly this name. The marker keeps a missing header distinct from
// one that is present but empty.
std::string header(const EmbeddedResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

}  // namespace

// Unknown routes get the page with status 200, so the page can route them itself. A trailing slash
// is dropped, and escapes are decoded before the lookup: %62 is `b`, so /theme-%62oot.js finds
// /theme-boot.js. Bytes that are not UTF-8 (%ff%fe) also end at the page.
TEST(EmbeddedFiles, PathTable) {
  auto table = sample_table();
  struct Case { const char* path; const char* served; const char* type; };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/login", "/index.html", "text/html"},
      {"/account/security", "/index.html", "text/html"},
      {"/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
      {"/theme-%62oot.js", "/theme-boot.js", "text/javascript"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/favicon-16x16.png", "/favicon-16x16.png", "image/png"},
      {"/assets/app.wasm", "/assets/app.wasm", "application/wasm"},
      {"/assets/font.woff2", "/assets/font.woff2", "application/font-woff"},
      {"/.well-known/velmora/golden/SHA256SUMS", "/.well-known/velmora/golden/SHA256SUMS", "text/plain"},
      {"/.well-known/velmora/golden/manifest.json", "/.well-known/velmora/golden/manifest.json", "application/json"},
      {"/.well-known/velmora/golden/manifest.sig", "/.well-known/velmora/golden/manifest.sig", "text/plain"},
      {"/%ff%fe", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve_embedded(table, c.path, std::string(kCsp), "velmora://localhost", [] { return 7u; });
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.served_key, c.served) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "velmora://localhost") << c.path;
    // Both sides are booleans: the policy header must be there for a served .html file and absent
    // for other types.
    EXPECT_EQ(header(r, "Content-Security-Policy") != "<absent>", std::string(c.served).ends_with(".html")) << c.path;
  }
}

// A trust document that is not embedded is a 404, never the page: a loader must not take the
// page for a document (or its signature).
TEST(EmbeddedFiles, MissingTrustDocumentIsNotFound) {
  auto table = sample_table();
  // The last two paths name directories, which must not fall back to the page either.
  for (const char* path : {"/.well-known/velmora/maintenance/manifest.json", "/.well-known/velmora/golden/missing.sig",
                           "/.well-known/velmora/golden", "/.well-known/"}) {
    auto r = serve_embedded(table, path, std::string(kCsp), "velmora://localhost", [] { return 7u; });
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>") << path;
  }
}

TEST(EmbeddedFiles, PagePolicyHoldsEveryScriptHash) {
  auto table = sample_table();
  ASSERT_EQ(table.script_hashes().size(), 2u);
  auto r = serve_embedded(table, "/login", std::string(kCsp), "velmora://localhost", [] { return 7u; });
  const std::string policy = header(r, "Content-Security-Policy");
  std::string expected_script = "script-src 'self' 'wasm-unsafe-eval' velmora://localhost";
  for (const auto& h : table.script_hashes()) {
    // A quoted 'sha256-...' source: 7 characters of prefix, 44 of base64 for 32 bytes, and 2
    // quotes make 53.
    EXPECT_EQ(h.size(), 53u);
    expected_script += " " + h;
  }
  // The semicolon proves that the hashes close the directive and that no nonce was added for a
  // page without placeholders.
  EXPECT_NE(policy.find(expected_script + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(r.body, kPage);
}

TEST(EmbeddedFiles, NoncePlaceholdersAreReplacedAndAllowed) {
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><style nonce=\"" +
                     std::string(kStyleNoncePlaceholder) + "\"></style>";
  // The first call gives 42 and the second 43, so the expected texts also fix the order: script
  // nonce first, then style.
  uint64_t next = 41;
  auto policy = complete_page_policy("style-src 'unsafe-inline'", page, {"'sha256-x'"}, [&] { return ++next; });
  EXPECT_EQ(page, "<script nonce=\"42\"></script><style nonce=\"43\"></style>");
  // An existing style-src is extended in place, while the absent script-src is created with
  // 'self', its nonce and the hash.
  EXPECT_EQ(policy, "style-src 'unsafe-inline' 'self' 'nonce-43'; script-src 'self' 'nonce-42' 'sha256-x'");
}

// With no index page to fall back to, the answer is 500, and it must be reached without calling
// the null nonce source.
TEST(EmbeddedFiles, MissingPageIsServerError) {
  auto table = EmbeddedFileTable::from_files({{"/a.js", "x"}});
  auto r = serve_embedded(table, "/nothing", std::string(kCsp), "velmora://localhost", nullptr);
  EXPECT_EQ(r.status, 500);
}

TEST(EmbeddedFiles, CorruptBodyCountsAsMissing) {
  static const unsigned char blob[] = {0xff, 0xff, 0xff, 0xff};
  // The entry spans all four bytes of the blob; the row with a null name ends the list, as no
  // count is passed.
  static const EmbeddedEntry entries[] = {{"/x.html", 0, 4}, {nullptr, 0, 0}};
  EmbeddedFileTable table(blob, entries, nullptr);
  EXPECT_FALSE(table.get("x.html"));
}
