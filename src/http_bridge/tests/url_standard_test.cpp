// The guarded fetch's URL parser against the table of url_table.json, whose rows are checked
// against Node's URL (an implementation of the same Standard) by the second test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http_bridge/fetch_rules.hpp"
#include "http_bridge/url.hpp"
#include "http_bridge/whatwg_url.hpp"

using namespace velmora::http_bridge;
namespace fs = std::filesystem;

namespace {

const fs::path kTests = fs::path(VELMORA_SOURCE_DIR) / "src/http_bridge/tests";

nlohmann::json table() {
  std::ifstream in(kTests / "url_table.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

std::string shown(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

TEST(UrlStandard, EveryRowOfTheTableParsesToItsHref) {
  const auto rows = table();
  ASSERT_GE(rows.size(), 300u);
  for (const auto& row : rows) {
    const std::string input = row["input"];
    std::optional<whatwg::Url> base;
    if (row.contains("base")) {
      auto b = whatwg::parse(row["base"].get<std::string>());
      ASSERT_TRUE(b) << row.dump();
      base = *b;
    }
    auto got = whatwg::parse(input, base ? &*base : nullptr);
    const std::string where = shown(input) + (base ? " against " + base->href() : "");
    if (row["href"].is_null()) {
      // Another scheme is taken only by name; the fetch refuses it either way.
      EXPECT_TRUE(!got || got->other_scheme) << where << " gave " << got->href();
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error();
    if (got->other_scheme) {
      EXPECT_TRUE(row["href"].get<std::string>().starts_with(got->scheme + ":")) << where;
      continue;
    }
    EXPECT_EQ(got->href(), row["href"].get<std::string>()) << where;
    // The request goes out exactly as written.
    ParsedUrl parsed_base;
    if (base) parsed_base.standard = *base;
    auto parsed = parse_standard_url(input, base ? &parsed_base : nullptr);
    if (!parsed && got->host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_~[]:") != std::string::npos) {
      // A name with characters no host name in DNS holds: the HTTP client takes no such host.
      EXPECT_EQ(parsed.error(), "invalid URL: Bad hostname") << where;
      continue;
    }
    ASSERT_TRUE(parsed) << where << ": " << parsed.error();
    // The HTTP client writes an empty query as none: "/x?" goes out as "/x".
    std::string sent = got->href(false);
    if (got->query && got->query->empty()) sent.pop_back();
    EXPECT_EQ(parsed->text(), sent) << where;
    EXPECT_EQ(parsed->host, got->host) << where;
  }
}

TEST(UrlStandard, TheTableAgreesWithNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    if (std::getenv("VELMORA_REQUIRE_NODE_ENGINE")) FAIL() << "node is needed to check the URL table";
    GTEST_SKIP() << "node is needed to check the URL table";
  }
  const std::string cmd = "node '" + (kTests / "url_table.mjs").string() + "' check";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// What the cases fetch: the target the Standard gives, not a refusal or another target.
TEST(UrlStandard, TheGuardedFetchTakesWhatABrowserWouldRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a b?c d", "https://example.com/a%20b?c%20d"},
      {"https://example.com/a\x7f" "b", "https://example.com/a%7Fb"},
      {"http:\\\\example.com\\x", "http://example.com/x"},
      {"http:example.com/x", "http://example.com/x"},
      {std::string("http://example.com/a\0b", 22), "http://example.com/a%00b"},
      {"http://example.com/?q=\xC3\xA9", "http://example.com/?q=%C3%A9"},
      {"http://example.com/a/%2e%2e/b", "http://example.com/b"},
      {"http://example.com/\"x\"", "http://example.com/%22x%22"},
      {"http://example.com/x#frag", "http://example.com/x"},
  };
  for (const auto& [input, sent] : cases) {
    auto url = validate_fetch_url(input, false);
    ASSERT_TRUE(url) << shown(input);
    EXPECT_EQ(url->text(), sent) << shown(input);
  }
  // Refused as before: credentials, other schemes, hosts the Standard refuses.
  for (const char* input : {"http://u:p@example.com/", "http://u@example.com/", "ftp://example.com/",
                            "http://exa mple.com/", "http://[::1/", "http://1.2.3.4.5/", "http://0x7f.1/"})
    EXPECT_FALSE(validate_fetch_url(input, false)) << input;
}
