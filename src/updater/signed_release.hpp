#pragma once
// What a package's signature says it is. The feed's text is not signed, so the release a
// package belongs to is read from the signature's trusted comment, which the publishing key
// covers: a package signed for an older release cannot be passed off under a newer feed entry.
//
// The trusted comment is a list of `name:value` fields separated by tabs or spaces, as minisign
// writes its own ("timestamp:1766016000\tfile:velmora"); this program reads two of them and
// ignores the rest (format in docs/architecture.md):
//   version:<the release's version, as the feed names it>
//   platform:<the feed's platform key, e.g. linux-x86_64>
#include <expected>
#include <string>
#include <string_view>

#include "updater/feed.hpp"

namespace velmora::updater {

struct SignedRelease {
  std::string version;
  std::string platform;
};

// The `version` and `platform` fields of a trusted comment; each must appear exactly once.
std::expected<SignedRelease, std::string> parse_trusted_comment(std::string_view comment);

// Accepts a verified package only when its trusted comment names the release the feed offered
// (`offered_version`), for `platform`, and that release is newer than `running_version`.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      std::string_view offered_version, std::string_view platform,
                                                      std::string_view running_version);

}  // namespace velmora::updater
