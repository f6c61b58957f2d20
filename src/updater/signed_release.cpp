/*
 * Decides whether a package's signed comment describes the release it was offered as.
 * check_signed_release has parse_trusted_comment pull out the version and platform, then compares
 * them with the system, the feed's version and the running version. It does no cryptography, so
 * the comment must already have passed verify_package.
 */
#include "updater/signed_release.hpp"

#include <optional>

namespace velmora::updater {

namespace {

// Every refusal starts with this, so the interface can tell it from a broken signature.
constexpr std::string_view kNotOffered = "The update package is not the release it was offered as: ";
constexpr std::string_view kNotInstalled = "; it was not installed.";

std::string refusal(std::string_view why) {
  return std::string(kNotOffered) + std::string(why) + std::string(kNotInstalled);
}

bool is_separator(char c) { return c == '\t' || c == ' '; }

// The version as it is compared: one leading "v" is the same release.
std::string_view bare(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v;
}

}  // namespace

std::expected<SignedRelease, std::string> parse_trusted_comment(std::string_view comment) {
  const std::string unclear = refusal("its signature does not name one version and one system");
  // These view into `comment`, whose characters outlive the loop; only the local view shrinks. In
  // "timestamp:1766016000\tversion:1.4.0 platform:linux-x86_64" the first field is skipped and the
  // other two fill the slots.
  std::optional<std::string_view> version, platform;
  while (!comment.empty()) {
    while (!comment.empty() && is_separator(comment.front())) comment.remove_prefix(1);
    size_t end = 0;
    while (end < comment.size() && !is_separator(comment[end])) ++end;
    std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end);
    // The split is at the first colon, so a value may itself contain colons. Trailing separators
    // leave an empty field, which has no colon and is skipped.
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;  // a bare word, such as "prehashed"
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    std::optional<std::string_view>* slot = name == "version" ? &version : name == "platform" ? &platform : nullptr;
    if (!slot) continue;
    // Two values for one field could be read either way: neither is taken.
    if (slot->has_value() || value.empty()) return std::unexpected(unclear);
    *slot = value;
  }
  if (!version || !platform) return std::unexpected(unclear);
  return SignedRelease{std::string(*version), std::string(*platform)};
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      std::string_view offered_version, std::string_view platform,
                                                      std::string_view running_version) {
  auto signed_release = parse_trusted_comment(trusted_comment);
  if (!signed_release) return std::unexpected(signed_release.error());
  const std::string& version = signed_release->version;
  if (signed_release->platform != platform)
    return std::unexpected(refusal("it is signed for " + signed_release->platform + ", not " + std::string(platform)));
  // This compares text, so it is stricter than compare_versions: "v1.4.0" matches "1.4.0", but
  // "1.4.0+a" and "1.4.0+b" differ though they rank equal.
  if (bare(version) != bare(offered_version))
    return std::unexpected(
        refusal("it is signed as version " + version + ", the feed offers " + std::string(offered_version)));
  // The signed version is what gets ranked, and one that cannot be ordered is refused like an old
  // one.
  auto order = compare_versions(version, running_version);
  if (!order || *order <= 0)
    return std::unexpected(refusal("it is signed as version " + version + ", which is not newer than the running " +
                                   std::string(running_version)));
  return {};
}

}  // namespace velmora::updater
