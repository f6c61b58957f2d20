/*
 * Turns the update feed's JSON into the release record for one platform, and orders version
 * strings. Both jobs use the same version reader, so a version that parse_feed accepts is one
 * compare_versions can read. The functions keep no state and fetch nothing: the text is handed in.
 */
#include "updater/feed.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>
#include "velmora/core/json_depth.hpp"

namespace velmora::updater {

namespace {

constexpr std::string_view kBadFeed = "The update feed could not be read.";

struct Version {
  std::array<unsigned long, 3> parts{};
  bool pre = false;
};

// "v1.4.0-rc1" gives the parts 1, 4, 0 and sets pre; "1.4" fails for want of a second dot. A
// number too large for unsigned long is refused through ec, not wrapped.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Version v;
  for (size_t i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v.parts[i]);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    if (i < 2) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty() && s.front() != '-' && s.front() != '+') return std::nullopt;
  v.pre = !s.empty() && s.front() == '-';
  return v;
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (x->parts[i] != y->parts[i]) return x->parts[i] < y->parts[i] ? -1 : 1;
  // With equal numbers only the presence of a "-" tail counts: "1.4.0-rc1" against "1.4.0" gives
  // -1, but against "1.4.0-rc2" it gives 0.
  if (x->pre != y->pre) return x->pre ? -1 : 1;
  return 0;
}

std::expected<FeedRelease, std::string> parse_feed(std::string_view text, std::string_view platform) {
  // Nesting beyond the shared limit is refused before any tree is built.
  auto j = core::parse_json_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string(kBadFeed));
  FeedRelease r;
  if (!j.contains("version") || !j["version"].is_string() || !parse_version(j["version"].get<std::string>()))
    return std::unexpected(std::string(kBadFeed));
  r.version = j["version"].get<std::string>();
  if (j.contains("notes") && j["notes"].is_string()) r.notes = j["notes"].get<std::string>();
  if (j.contains("pub_date") && j["pub_date"].is_string()) r.date = j["pub_date"].get<std::string>();
  if (!j.contains("platforms") || !j["platforms"].is_object()) return std::unexpected(std::string(kBadFeed));
  const auto& platforms = j["platforms"];
  auto it = platforms.find(std::string(platform));
  if (it == platforms.end() || !it->is_object())
    return std::unexpected(std::string("The update feed has no package for this system."));
  if (!it->contains("url") || !(*it)["url"].is_string() || (*it)["url"].get<std::string>().empty())
    return std::unexpected(std::string(kBadFeed));
  r.url = (*it)["url"].get<std::string>();
  // A missing signature is no error here; it stays "" and verify_package refuses it as unsigned.
  if (it->contains("signature") && (*it)["signature"].is_string()) r.signature = (*it)["signature"].get<std::string>();
  return r;
}

}  // namespace velmora::updater
