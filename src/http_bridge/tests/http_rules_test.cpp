// Pure parts of the HTTP bridge: UTF-8 cutting, the fetch-URL rules, proxy choice and the
// cancellation tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <thread>

#include "http_bridge/bridge.hpp"
#include "http_bridge/cancel.hpp"
#include "http_bridge/fetch_rules.hpp"
#include "http_bridge/proxy.hpp"
#include "http_bridge/utf8_stream.hpp"

using namespace velmora::http_bridge;

namespace {
const std::string kReplacement = "\xEF\xBF\xBD";
}

namespace {
// A read given to the splitter to look at, or given away (a stream's reads are).
Utf8ChunkSplitter::Piece push(Utf8ChunkSplitter& s, const std::string& read, bool given) {
  return given ? s.push(std::string(read)) : s.push(std::string_view(read));
}
}  // namespace

TEST(Utf8Splitter, EverySplitPointOfMultiByteTextGivesTheSameText) {
  // One-, two-, three- and four-byte characters back to back, alone and after more than a
  // block of text; each read looked at or given away.
  for (bool given : {false, true})
  for (const std::string& text : {std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"),
                                  std::string("0123456789abcdefghij\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xC3\xA9")}) {
    for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
        Utf8ChunkSplitter s;
        std::string out;
        for (auto piece : {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)}) {
          auto p = push(s, piece, given);
          ASSERT_FALSE(p.malformed);
          EXPECT_TRUE(scan_utf8(p.text).whole);
          out += p.text;
          EXPECT_LE(s.held(), 3u);
        }
        EXPECT_EQ(s.finish(), "");
        EXPECT_EQ(out, text) << cut1 << "," << cut2 << (given ? " given" : "");
      }
    }
  }
}

TEST(Utf8Splitter, MalformedAndTruncatedInput) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> texts;  // per read
    bool malformed_at_last;
    std::string tail;
  };
  const Case cases[] = {
      {{"ab\xFF" "cd"}, {"ab"}, true, ""},
      {{"\xC3"}, {""}, false, kReplacement},
      {{"ok\xE2\x82"}, {"ok"}, false, kReplacement},
      {{"\xC3", "\xA9"}, {"", "\xC3\xA9"}, false, ""},
      {{"x\xED\xA0\x80"}, {"x"}, true, ""},      // a surrogate
      {{"\xF0\x9F", "(", ""}, {"", ""}, true, ""},  // a cut character that never completes
      {{"\xC0\xAF"}, {""}, true, ""},            // an overlong form
      {{"\xF4\x90\x80\x80"}, {""}, true, ""},    // above U+10FFFF
      // The same after more than a block of text.
      {{"0123456789abcdefgh\xFF" "cd"}, {"0123456789abcdefgh"}, true, ""},
      {{"0123456789abcdefgh\xE2\x82"}, {"0123456789abcdefgh"}, false, kReplacement},
      {{"0123456789abcdefgh\xE2(\x82"}, {"0123456789abcdefgh"}, true, ""},
      {{"0123456789abcdefgh\xED\xA0"}, {"0123456789abcdefgh"}, true, ""},  // a surrogate, cut
      {{"0123456789abcdefgh\x80\x80\x80\x80"}, {"0123456789abcdefgh"}, true, ""},
  };
  for (bool given : {false, true})
  for (const auto& c : cases) {
    Utf8ChunkSplitter s;
    bool malformed = false;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      auto p = push(s, c.reads[i], given);
      EXPECT_EQ(p.text, c.texts[i]);
      malformed = p.malformed;
    }
    EXPECT_EQ(malformed, c.malformed_at_last) << c.reads[0] << (given ? " given" : "");
    if (!malformed) {
      EXPECT_EQ(s.finish(), c.tail);
    }
  }
}

TEST(Utf8Splitter, HeldBytesGoWithAMalformedReadThatFollows) {
  // A character cut at the end of one read (one, two or three bytes held), then a read that is
  // malformed: at once, after the held character completes, or after more than a block of text.
  // The piece holds the valid text before the fault, nothing stays held, and the end of the body
  // adds nothing; the next read starts afresh.
  struct Case {
    std::string held_read;
    std::string malformed_read;
    std::string text;  // of the malformed read's piece
  };
  const Case cases[] = {
      {"a\xC3", "\xFF", ""},
      {"a\xE2\x82", "(", ""},
      {"a\xF0\x9F\x98", "\xC0", ""},
      {"a\xC3", "\xA9" "b\xFF", "\xC3\xA9" "b"},
      {"a\xE2\x82", "\xAC\xED\xA0\x80", "\xE2\x82\xAC"},
      {"a\xF0\x9F\x98", "\x80" "0123456789abcdefgh\xFF", "\xF0\x9F\x98\x80" "0123456789abcdefgh"},
      {"a\xF0\x9F", "\x98\x80\x80", "\xF0\x9F\x98\x80"},
  };
  for (bool given : {false, true})
  for (const auto& c : cases) {
    Utf8ChunkSplitter s;
    auto first = push(s, c.held_read, given);
    EXPECT_EQ(first.text, "a");
    EXPECT_EQ(s.held(), c.held_read.size() - 1);
    auto bad = push(s, c.malformed_read, given);
    EXPECT_TRUE(bad.malformed);
    EXPECT_EQ(bad.text, c.text);
    EXPECT_EQ(s.held(), 0u) << c.malformed_read << (given ? " given" : "");
    auto next = push(s, "ok", given);
    EXPECT_FALSE(next.malformed);
    EXPECT_EQ(next.text, "ok");
    EXPECT_EQ(s.finish(), "");
  }
}

TEST(Utf8Lossy, EachMalformedSequenceBecomesOneReplacement) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a" + kReplacement + "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82" "x"), kReplacement + "x");
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), kReplacement);
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(FetchRules, HostTable) {
  struct Case {
    const char* host;
    bool blocked;
    bool blocked_with_private;
  };
  const Case cases[] = {
      {"example.com", false, false},   {"", true, true},
      {"svc.internal", true, true},    {"SVC.Internal.", true, true},
      {"localhost", true, false},      {"LOCALHOST.", true, false},
      {"a.localhost", true, false},    {"printer.local", true, false},
      {"0.0.0.0", true, false},        {"10.1.2.3", true, false},
      {"127.0.0.1", true, false},      {"169.254.1.1", true, false},
      {"172.16.0.1", true, false},     {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},    {"192.168.1.1", true, false},
      {"100.64.0.1", false, false},    {"010.001.002.003", true, false},
      {"+127.0.0.1", true, false},     {"256.0.0.1", false, false},
      {"[::1]", true, false},          {"[::]", true, false},
      {"[fe80::1]", true, false},      {"[fd12::3]", true, false},
      {"[fc00::1]", true, false},      {"[2001:db8::1]", false, false},
      {"[fe80::1%eth0]", true, false}, {"[::ffff:7f00:1]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocked_fetch_host(c.host, false), c.blocked) << c.host;
    EXPECT_EQ(is_blocked_fetch_host(c.host, true), c.blocked_with_private) << c.host;
  }
}

TEST(FetchRules, UrlTable) {
  struct Case {
    const char* url;
    bool ok;
    bool ok_with_private;
  };
  const Case cases[] = {
      {"https://example.com/a", true, true},
      {"https://example.com:443/a", true, true},
      {"http://example.com:443/", true, true},
      {"https://example.com:8443/", false, true},
      {"http://localhost:11434/api/tags", false, true},
      {"http://svc.internal/", false, false},
      {"http://10.1.2.3/", false, true},
      {"http://127.1/", false, true},
      {"http://2130706433/", false, true},
      {"http://0x7f.0.0.1/", false, true},
      {"http://017700000001/", false, true},
      {"http://127.0.0.1./", false, true},
      {"http://[::1]/", false, true},
      {"http://[0:0:0:0:0:0:0:1]/", false, true},
      {"http://[fe80::1]/", false, true},
      {"http://[fd12::3]/", false, true},
      {"http://printer.local/", false, true},
      {"http://172.32.0.1/", true, true},
      {"http://100.64.0.1/", true, true},
      // Passes the name rules; the address check at connect time refuses it.
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://user@example.com/", false, false},
      {"http://user:pw@example.com/", false, false},
      {"http://:pw@example.com/", false, false},
      {"ftp://example.com/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"/relative/path", false, false},
      {"http://", false, false},
      {"  https://example.com/  ", true, true},
      {"http://[fe80::1%25eth0]/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_fetch_url(c.url, false).has_value(), c.ok) << c.url;
    auto with_private = validate_fetch_url(c.url, true);
    EXPECT_EQ(with_private.has_value(), c.ok_with_private) << c.url;
    if (!with_private) {
      EXPECT_EQ(with_private.error(), "url_not_allowed");
    }
  }
}

TEST(FetchRules, HostsAreWrittenTheWayBrowsersWriteThem) {
  const std::map<std::string, std::string> cases = {
      {"http://EXAMPLE.com/", "example.com"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[::FFFF:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de"},
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
       "localhost"},  // full-width letters
  };
  for (const auto& [url, host] : cases) {
    auto parsed = parse_url(url);
    ASSERT_TRUE(parsed) << url << ": " << parsed.error();
    EXPECT_EQ(parsed->host, host);
  }
  EXPECT_FALSE(validate_fetch_url(
      "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
      false));
}

TEST(FetchRules, RedirectResolution) {
  auto base = parse_url("https://example.com/a/x?q=1");
  ASSERT_TRUE(base);
  const std::map<std::string, std::string> cases = {
      {"/b", "https://example.com/b"},
      {"c", "https://example.com/a/c"},
      {"../d", "https://example.com/d"},
      {"//other.org/p", "https://other.org/p"},
      {"http://192.168.1.1/", "http://192.168.1.1/"},
  };
  for (const auto& [loc, want] : cases) {
    auto r = resolve_redirect(*base, loc);
    ASSERT_TRUE(r) << loc;
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(resolve_redirect(*base, "http://exa mple.com/").error(), "redirect_blocked");
}

namespace {

// Text to a socket address, IPv4 or IPv6.
sockaddr_storage address(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  }
  return ss;
}

bool blocked(const std::string& text) {
  auto ss = address(text);
  return is_blocked_address(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace

// Each range that no public host answers on, at its edges: its first and last address are
// refused, the addresses just outside pass (where no other range starts there).
TEST(FetchRules, SpecialRangesAtTheirEdges) {
  struct Row {
    const char* range;
    const char* first;
    const char* last;
    const char* before;  // "" when that address lies in another range or does not exist
    const char* after;
  };
  const Row rows[] = {
      {"0.0.0.0/8", "0.0.0.0", "0.255.255.255", "", "1.0.0.0"},
      {"10.0.0.0/8", "10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0"},
      {"100.64.0.0/10", "100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0"},
      {"127.0.0.0/8", "127.0.0.0", "127.255.255.255", "126.255.255.255", "128.0.0.0"},
      {"169.254.0.0/16", "169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0"},
      {"172.16.0.0/12", "172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0"},
      {"192.0.0.0/24", "192.0.0.0", "192.0.0.255", "191.255.255.255", "192.0.1.0"},
      {"192.0.2.0/24", "192.0.2.0", "192.0.2.255", "192.0.1.255", "192.0.3.0"},
      {"192.168.0.0/16", "192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0"},
      {"198.18.0.0/15", "198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0"},
      {"198.51.100.0/24", "198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0"},
      {"203.0.113.0/24", "203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0"},
      {"224.0.0.0/4", "224.0.0.0", "239.255.255.255", "223.255.255.255", ""},
      {"240.0.0.0/4", "240.0.0.0", "255.255.255.255", "", ""},
      {"::/128", "::", "::", "", ""},
      {"::1/128", "::1", "::1", "", ""},
      {"100::/64", "100::", "100::ffff:ffff:ffff:ffff", "ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "100:0:0:1::"},
      {"2001::/23", "2001::", "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", "2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "2001:200::"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff",
       "2001:db9::"},
      {"3fff::/20", "3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "3fff:1000::"},
      {"5f00::/16", "5f00::", "5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "5eff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "5f01::"},
      {"fc00::/7", "fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "fe00::"},
      {"fe80::/10", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      {"fec0::/10", "fec0::", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
      {"ff00::/8", "ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.range);
    EXPECT_TRUE(blocked(r.first)) << r.first;
    EXPECT_TRUE(blocked(r.last)) << r.last;
    if (*r.before) {
      EXPECT_FALSE(blocked(r.before)) << r.before;
    }
    if (*r.after) {
      EXPECT_FALSE(blocked(r.after)) << r.after;
    }
  }
  // The table holds exactly these ranges, no more.
  EXPECT_EQ(special_ranges().size(), std::size(rows));
  for (const char* s : {"93.184.216.34", "1.1.1.1", "2606:4700::1111", "2a00:1450::1"}) EXPECT_FALSE(blocked(s)) << s;
}

// IPv6 forms that carry an IPv4 address for the kernel, a translator or a relay on the way are
// judged by that IPv4 address against the same table.
TEST(FetchRules, AddressesCarryingIPv4AreJudgedByIt) {
  const std::pair<const char*, bool> cases[] = {
      {"::ffff:127.0.0.1", true},          {"::ffff:100.64.0.1", true},       {"::ffff:240.0.0.1", true},
      {"::ffff:100.128.0.0", false},       {"::ffff:93.184.216.34", false},   {"::10.1.2.3", true},
      {"::198.18.0.1", true},              {"::0.0.0.2", true},               {"::93.184.216.34", false},
      {"64:ff9b::127.0.0.1", true},        {"64:ff9b::192.0.2.1", true},      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::93.184.216.34", false},   {"64:ff9b:1:c612:1:100::", true},  {"64:ff9b:1:7f00:1::", true},
      {"64:ff9b:1:5db8:d8:2200::", false}, {"2002:7f00:1::1", true},          {"2002:f000:1::", true},
      {"2002:6440:1::", true},             {"2002:5db8:d822::1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(blocked(text), want) << text;
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_TRUE(is_blocked_address(reinterpret_cast<const sockaddr*>(&unix_family)));
}

TEST(GetLimits, ClampedAndDefaulted) {
  EXPECT_EQ(effective_max_bytes(std::nullopt), 8'388'608u);
  EXPECT_EQ(effective_max_bytes(0), 8'192u);
  EXPECT_EQ(effective_max_bytes(20'000'000), 16'000'000u);
  EXPECT_EQ(effective_max_bytes(10'000), 10'000u);
  EXPECT_EQ(effective_timeout_ms(std::nullopt), 15'000u);
  EXPECT_EQ(effective_timeout_ms(100), 2'000u);
  EXPECT_EQ(effective_timeout_ms(60'000), 30'000u);
}

TEST(Proxy, ChosenFromTheEnvironment) {
  std::map<std::string, std::string> env;
  EnvLookup lookup = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(proxy_for("http", "example.com", lookup), "");
  env["HTTPS_PROXY"] = "http://upper:1";
  env["https_proxy"] = "http://lower:1";
  env["http_proxy"] = "http://plain:2";
  env["ALL_PROXY"] = "socks5h://all:3";
  EXPECT_EQ(proxy_for("https", "example.com", lookup), "http://lower:1");
  EXPECT_EQ(proxy_for("http", "example.com", lookup), "http://plain:2");
  env.erase("http_proxy");
  EXPECT_EQ(proxy_for("http", "example.com", lookup), "socks5h://all:3");
  env["NO_PROXY"] = "localhost, .corp.example ,10.0.0.0/8,[::1]";
  EXPECT_EQ(proxy_for("https", "localhost", lookup), "");
  EXPECT_EQ(proxy_for("https", "a.corp.example", lookup), "");
  EXPECT_EQ(proxy_for("https", "corp.example", lookup), "");
  EXPECT_EQ(proxy_for("https", "xcorp.example", lookup), "http://lower:1");
  EXPECT_EQ(proxy_for("https", "10.2.3.4", lookup), "");
  EXPECT_EQ(proxy_for("https", "11.2.3.4", lookup), "http://lower:1");
  EXPECT_EQ(proxy_for("https", "[::1]", lookup), "");
  env["no_proxy"] = "*";
  EXPECT_EQ(proxy_for("https", "anything.example", lookup), "");
}

TEST(HeaderLines, RefusesWhatCouldSplitARequest) {
  EXPECT_EQ(header_lines({{"X-A", "1"}, {"X-Empty", ""}}).value(), (std::vector<std::string>{"X-A: 1", "X-Empty;"}));
  EXPECT_FALSE(header_lines({{"X-A", "1\r\nEvil: yes"}}));
  EXPECT_FALSE(header_lines({{"X-A", std::string("a\0b", 3)}}));
  EXPECT_FALSE(header_lines({{"Bad Name", "1"}}));
  EXPECT_FALSE(header_lines({{"", "1"}}));
  EXPECT_FALSE(header_lines({{"X:Y", "1"}}));
  // The transport writes the body's length itself.
  EXPECT_EQ(header_lines({{"Content-Length", "5"}}).value(), std::vector<std::string>{});
}

TEST(Cancellations, TablesFollowTheStreamsLife) {
  StreamCancellations t;
  // Cancel before the stream: it fails at once, and nothing is left behind.
  t.cancel("early");
  EXPECT_TRUE(t.is_pending("early"));
  EXPECT_EQ(t.register_stream("early").error(), "aborted");
  EXPECT_FALSE(t.is_pending("early"));
  EXPECT_FALSE(t.is_running("early"));

  // A running stream: the cancel sets its signal and takes it out of the table.
  auto cell = t.register_stream("run");
  ASSERT_TRUE(cell);
  EXPECT_FALSE((*cell)->stop_requested());
  t.cancel("run");
  EXPECT_TRUE((*cell)->stop_requested());
  EXPECT_FALSE(t.is_running("run"));
  // A second cancel finds nothing running and is remembered.
  t.cancel("run");
  EXPECT_TRUE(t.is_pending("run"));
  t.unregister("run");
  EXPECT_FALSE(t.is_pending("run"));

  // A second registration under a running id stops the first stream.
  auto first = t.register_stream("dup");
  auto second = t.register_stream("dup");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->stop_requested());
  EXPECT_FALSE((*second)->stop_requested());
  t.unregister("dup");
  EXPECT_TRUE((*second)->stop_requested());
}

TEST(Cancellations, RememberedIdsAreBounded) {
  StreamCancellations t;
  const size_t n = StreamCancellations::kPendingCapacity + 500;
  for (size_t i = 0; i < n; ++i) t.cancel("late-" + std::to_string(i));
  EXPECT_EQ(t.pending_count(), StreamCancellations::kPendingCapacity);
  EXPECT_FALSE(t.is_pending("late-0"));
  EXPECT_TRUE(t.is_pending("late-" + std::to_string(n - 1)));
  // A fresh cancel before its stream still wins.
  t.cancel("fresh");
  EXPECT_EQ(t.register_stream("fresh").error(), "aborted");
}

TEST(Cancellations, ACancelRacingRegistrationIsNeverLost) {
  // Whatever the interleaving, a cancel sent for an id either stops the registered stream or
  // makes its registration fail (a cancel that looked for the stream just before it registered
  // and was remembered just after its second look used to be lost).
  for (int round = 0; round < 2000; ++round) {
    StreamCancellations t;
    std::shared_ptr<CancelCell> cell;
    bool refused = false;
    std::thread reg([&] {
      auto r = t.register_stream("id");
      if (r) cell = *r;
      else refused = true;
    });
    std::thread can([&] { t.cancel("id"); });
    reg.join();
    can.join();
    ASSERT_TRUE(refused || cell->stop_requested()) << round;
    ASSERT_FALSE(t.is_pending("id")) << round;  // the cancel was used up either way
  }
}
