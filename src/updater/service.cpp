/*
 * Fetches the update feed and the package over HTTP and decides whether either may be used.
 * check_for_update and download_verified both go through fetch, which follows redirects itself so
 * that each hop's address, the size limit and one shared deadline are enforced in one place. The
 * package is gathered in memory and returned only after its signature and then its signed release
 * have been checked. Settings are passed in on each call, and nothing is kept between calls.
 */
#include "updater/service.hpp"

#include <chrono>

#include "http_bridge/proxy.hpp"
#include "http_bridge/transfer.hpp"
#include "http_bridge/url.hpp"
#include "updater/minisign.hpp"
#include "updater/signed_release.hpp"

namespace velmora::updater {

namespace {

using namespace http_bridge;

// Hop 0 is the original address, so up to six requests are made; a sixth redirect is refused.
constexpr int kMaxRedirects = 5;
constexpr uint64_t kMaxFeedBytes = 1 << 20;
// A package is large and may come slowly; it still ends when nothing arrives for a minute.
constexpr std::chrono::milliseconds kPackageTimeout = std::chrono::minutes(30);

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// https only, without credentials; the test build's loopback fakes may use plain HTTP.
bool address_allowed(const UpdaterSettings& s, const ParsedUrl& url) {
  // Tested before the scheme, so credentials are refused on loopback addresses too.
  if (url.has_user || url.has_password) return false;
  if (url.scheme == "https") return true;
  return s.allow_loopback_http && url.scheme == "http" && is_loopback_host(url.host);
}

// `head` may be empty, but `data` is called without a test and must be set. Both see only a 2xx
// response within the size limit, never a redirect's.
struct FetchHooks {
  std::function<void(const ResponseHead&)> head;
  std::function<bool(std::string_view)> data;
};

// One GET with its redirects; each address is held to the rules above.
// `total` bounds the whole fetch, every hop together.
std::expected<void, std::string> fetch(const UpdaterSettings& s, const std::string& address, uint64_t max_bytes,
                                       std::chrono::milliseconds total, const FetchHooks& hooks, std::string_view what) {
  const std::string unreachable = "Could not download the " + std::string(what) + ".";
  // The deadline is set once, outside the loop, so redirects cannot renew it. The steady clock
  // keeps it unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + total;
  Transfer transfer(s.net.trust_pem);
  std::string current = address;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) return std::unexpected(unreachable + " (too many redirects)");
    auto parsed = parse_url(current);
    if (!parsed) return std::unexpected(unreachable + " (" + parsed.error() + ")");
    // This runs on each hop, so an https address that redirects to plain http is refused here.
    if (!address_allowed(s, *parsed))
      return std::unexpected("The " + std::string(what) + " address is not allowed: updates come over https only.");
    HopRequest req;
    req.url = &*parsed;
    req.header_lines = {"Accept: */*", "User-Agent: " + s.net.user_agent};
    if (s.net.env) req.proxy = proxy_for(parsed->scheme, parsed->host, s.net.env);
    req.connect_to = s.net.routes;
    // The address check applies to direct connections only, and is off in the loopback profile,
    // whose fakes live on a local address.
    req.check_addresses = !s.allow_loopback_http && req.proxy.empty();
    // Each hop gets what the earlier ones left: with 30,000 ms in all and 12,000 spent, the next
    // request may take 18,000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(unreachable + " (timed out)");
    req.total_timeout = left;
    req.idle_timeout = std::chrono::seconds(60);

    // These are declared inside the loop so that each hop starts with them clear; the callbacks
    // set them to explain, after perform returns, why a transfer ended.
    std::optional<std::string> location;
    bool redirect = false, too_large = false, bad_status = false;
    uint16_t status = 0;
    uint64_t received = 0;
    auto on_head = [&](const ResponseHead& head) {
      status = head.status;
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        if (const std::string* loc = head.find("location")) location = *loc;
        // A redirect's body is not wanted. Any 3xx status takes this path, and one without a
        // location is reported as an error below.
        return HeadDecision::Stop;
      }
      if (head.status < 200 || head.status > 299) {
        bad_status = true;
        return HeadDecision::Fail;
      }
      // A declared length over the limit is refused before any body is read; exactly max_bytes is
      // accepted.
      if (auto n = head.content_length(); n && *n > max_bytes) {
        too_large = true;
        return HeadDecision::Fail;
      }
      if (hooks.head) hooks.head(head);
      return HeadDecision::Read;
    };
    auto on_data = [&](std::string_view piece) {
      // The declared length may be absent, so the bytes are counted as well. The piece that
      // crosses the limit is not handed to the hook.
      received += piece.size();
      if (received > max_bytes) {
        too_large = true;
        return false;
      }
      return hooks.data(piece);
    };
    TransferOutcome out = transfer.perform(req, on_head, on_data);
    if (out.end == TransferEnd::Complete) return {};
    if (out.end == TransferEnd::Stopped && redirect) {
      if (!location) return std::unexpected(unreachable + " (redirect without a location)");
      // The location may be relative, and is resolved against this hop's address, not the first
      // one's.
      auto next = join_url(*parsed, *location);
      if (!next) return std::unexpected(unreachable + " (" + next.error() + ")");
      current = next->text();
      continue;
    }
    // The flags are looked at before the general outcomes because they name the cause more exactly
    // than the transfer's own error.
    if (bad_status) return std::unexpected(unreachable + " (HTTP " + std::to_string(status) + ")");
    if (too_large) return std::unexpected("The " + std::string(what) + " is larger than this program accepts.");
    if (out.end == TransferEnd::AddressBlocked)
      return std::unexpected("The " + std::string(what) + " address is not allowed: it names a private address.");
    if (out.end == TransferEnd::TimedOut) return std::unexpected(unreachable + " (timed out)");
    return std::unexpected(unreachable + (out.error.empty() ? std::string() : " (" + out.error + ")"));
  }
}

}  // namespace

std::expected<std::optional<FeedRelease>, std::string> check_for_update(const UpdaterSettings& settings) {
  if (settings.endpoint.empty()) return std::unexpected(std::string("No update feed is configured in this build."));
  std::string body;
  FetchHooks hooks{nullptr, [&](std::string_view piece) {
                     body.append(piece);
                     return true;
                   }};
  if (auto r = fetch(settings, settings.endpoint, kMaxFeedBytes, settings.feed_timeout, hooks, "update feed"); !r)
    return std::unexpected(r.error());
  auto release = parse_feed(body, platform_key());
  if (!release) return std::unexpected(release.error());
  auto order = compare_versions(release->version, settings.current_version);
  if (!order) return std::unexpected(std::string("The update feed could not be read."));
  // An equal or older release is a normal result, not an error: running 1.4.0 with 1.4.0-rc1 on
  // offer gives an empty optional.
  if (*order <= 0) return std::optional<FeedRelease>();
  return std::optional<FeedRelease>(std::move(*release));
}

std::expected<std::string, std::string> download_verified(const UpdaterSettings& settings, const FeedRelease& release,
                                                          const DownloadProgress& progress) {
  // The key is read first: a build whose key cannot be read downloads nothing.
  auto key = parse_public_key_base64(settings.pubkey_base64);
  if (!key) return std::unexpected(key.error());
  std::string package;
  FetchHooks hooks{[&](const ResponseHead& head) {
                     if (progress.started) progress.started(head.content_length());
                   },
                   [&](std::string_view piece) {
                     package.append(piece);
                     if (progress.chunk) progress.chunk(piece.size());
                     return true;
                   }};
  if (auto r = fetch(settings, release.url, settings.max_package_bytes, kPackageTimeout, hooks, "update package"); !r)
    return std::unexpected(r.error());
  // This reports only the end of the transfer; the package can still be refused by the checks that
  // follow.
  if (progress.finished) progress.finished();
  // The order matters: the comment may be relied on for the release check only once verify_package
  // has shown it to be signed.
  auto comment = verify_package(*key, release.signature, package);
  if (!comment) return std::unexpected(comment.error());
  // A genuine signature alone does not make it this release: an older package signed with the
  // same key would install under a newer feed entry.
  if (auto r = check_signed_release(*comment, release.version, platform_key(), settings.current_version); !r)
    return std::unexpected(r.error());
  return package;
}

}  // namespace velmora::updater
