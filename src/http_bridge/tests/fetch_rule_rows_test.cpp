// The fetch rules as tables whose rows vary each input a rule reads: both octets the written-host
// rule compares, each hop of a redirect chain, and the size limit at its edge with and without
// a length.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback_http.hpp"
#include "http_bridge/bridge.hpp"
#include "http_bridge/fetch_rules.hpp"
#include "velmora/core/web_roots.hpp"

namespace velmora::http_bridge {
namespace {

using fakes::FakeConnection;
using fakes::FakeRequest;
using fakes::LoopbackHttpServer;

// A configuration without proxies and without name lookups of its own.
HttpBridgeConfig plain_config() {
  HttpBridgeConfig config;
  config.trust_pem = std::string(core::web_roots_pem());
  config.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  config.lookup = [](const std::string&) { return std::vector<sockaddr_storage>{}; };
  return config;
}

// The rule on hosts written as IPv4 addresses reads the first two octets: each range's edge is
// crossed in one octet at a time. (The connected-address table has its own edge rows.)
TEST(FetchRuleRows, WrittenIpv4HostsAtEachRangeEdge) {
  struct Row {
    int a, b;
    bool blocked;
  };
  const Row rows[] = {
      {0, 0, true},      {1, 0, false},     {10, 200, true},   {9, 200, false},   {11, 200, false},
      {127, 3, true},    {126, 3, false},   {128, 3, false},   {169, 254, true},  {169, 253, false},
      {169, 255, false}, {168, 254, false}, {170, 254, false}, {11, 254, false},  {172, 16, true},
      {172, 31, true},   {172, 15, false},  {172, 32, false},  {171, 16, false},  {173, 20, false},
      {12, 16, false},   {192, 168, true},  {192, 167, false}, {192, 169, false}, {191, 168, false},
      {193, 168, false}, {1, 168, false},   {93, 184, false},
  };
  for (const auto& r : rows) {
    const std::string dotted = std::to_string(r.a) + "." + std::to_string(r.b) + ".7.9";
    SCOPED_TRACE(dotted);
    EXPECT_EQ(is_blocked_fetch_host(dotted, false), r.blocked);
    EXPECT_FALSE(is_blocked_fetch_host(dotted, true)) << "private allowed";
    EXPECT_EQ(validate_fetch_url("http://" + dotted + "/", false).has_value(), !r.blocked) << "as a URL";
  }
}

// A chain of redirects on names routed to 127.0.0.1 (public names as far as the rules know);
// its last hop points at an address a rule refuses. The refused targets are routed to the
// fake too, so a rule that let one through would show as one more request there.
TEST(FetchRuleRows, EveryHopOfARedirectChainIsChecked) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"lan", "http://192.168.1.1/admin"},
      {"local-name", "http://printer.local/"},
      {"port", "http://public.test:8080/"},
      {"credentials", "http://user:pw@public.test/"},
      {"scheme", "ftp://public.test/"},
  };
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    // /chain/<target>/<n>: n more allowed hops, then a redirect to the target.
    const std::string& t = req.target;
    if (!t.starts_with("/chain/")) {
      c.respond(200, "reached " + t);
      return;
    }
    const std::string kind = t.substr(7, t.rfind('/') - 7);
    const int n = std::stoi(t.substr(t.rfind('/') + 1));
    std::string location = "/chain/" + kind + "/" + std::to_string(n - 1);
    for (const auto& [k, url] : targets)
      if (n == 0 && k == kind) location = url;
    c.respond(302, "", {{"Location", location}});
  });
  HttpBridgeConfig config = plain_config();
  const std::string port = std::to_string(server.port());
  config.routes = {"public.test:80:127.0.0.1:" + port, "public.test:8080:127.0.0.1:" + port,
                   "printer.local:80:127.0.0.1:" + port, "public.test:21:127.0.0.1:" + port};
  for (const auto& [kind, url] : targets) {
    for (int good = 0; good <= 4; ++good) {
      SCOPED_TRACE(kind + " after " + std::to_string(good) + " allowed redirects");
      const size_t before = server.connections();
      GetRequest req;
      req.url = "http://public.test/chain/" + kind + "/" + std::to_string(good);
      auto r = http_get(config, req);
      ASSERT_FALSE(r) << r->body;
      EXPECT_EQ(r.error(), "url_not_allowed");
      EXPECT_EQ(server.connections() - before, size_t(good + 1));  // the refused address is never asked
    }
  }
}

TEST(FetchRuleRows, SizeLimitAtItsEdgeWithAndWithoutALength) {
  LoopbackHttpServer server([](const FakeRequest& req, FakeConnection& c) {
    // /<length|none>/<bytes>
    const std::string& t = req.target;
    const bool with_length = t.starts_with("/length/");
    const std::string body(std::stoul(t.substr(t.rfind('/') + 1)), 'b');
    if (with_length) {
      c.respond(200, body);
    } else {
      c.head(200);
      c.write(body);
    }
  });
  const HttpBridgeConfig config = plain_config();
  for (const char* form : {"length", "none"}) {
    for (const uint64_t size : {uint64_t{8'192}, uint64_t{8'193}}) {
      SCOPED_TRACE(std::string(form) + ", " + std::to_string(size) + " bytes");
      GetRequest req;
      req.url = server.url("/" + std::string(form) + "/" + std::to_string(size));
      req.allow_private = true;
      req.max_bytes = 8'192;
      auto r = http_get(config, req);
      if (size == 8'192) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body.size(), size);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "response_too_large");
      }
    }
  }
}

}  // namespace
}  // namespace velmora::http_bridge
