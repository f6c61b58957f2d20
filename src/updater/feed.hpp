#pragma once
// The update feed: one JSON record at the configured address naming the newest release and, per
// platform, where its package is and the package's minisign signature (format in
// docs/architecture.md).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::updater {

// This build's key in the feed's "platforms".
std::string_view platform_key();

struct FeedRelease {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  std::string url;        // the package: the new program file
  std::string signature;  // base64 of the package's minisign signature file ("" when unsigned)
};

// Reads the feed's text for `platform`; the texts say what is wrong with it.
std::expected<FeedRelease, std::string> parse_feed(std::string_view text, std::string_view platform);

// Orders "major.minor.patch" versions (a leading "v" and a "-pre" or "+build" tail allowed; a
// pre-release sorts below its release). Nothing when either cannot be read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace velmora::updater
