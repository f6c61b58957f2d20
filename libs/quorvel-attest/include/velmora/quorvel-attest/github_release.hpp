#pragma once
// The edge's GitHub releases: the release of a tag, its edge-manifest asset (unsigned: the
// release itself is the trust) and its checksum list, the cross-check of the edge's code hash
// against that list, the refusal of mutable "latest" addresses, and the advice shown when the
// website copy stood in for GitHub.
//
// Release tags reach URLs only when they are made of [A-Za-z0-9._+-] (and are not "." or
// ".."), so that a tag taken from an edge's answer stays one path segment of the configured
// repository; asset downloads are followed only over https to the configured GitHub hosts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-attest/manifest.hpp"

namespace velmora::quorvel_attest {

struct GhAsset {
  std::string name;
  std::string browser_download_url;
};

struct GhRelease {
  std::string tag_name;
  std::string html_url;
  std::vector<GhAsset> assets;
};

struct GithubReleaseTrust {
  VerifiedManifest manifest;  // key id "github:<repo>:<tag_name>"
  std::string html_url;
  std::string tag_name;
  std::optional<std::vector<std::string>> checksums;  // absent: the release has no SHA256SUMS
};

// A tag fit for a URL path segment: [A-Za-z0-9._+-], not empty, not "." or "..".
AttestResult<void> check_release_tag(std::string_view tag);

// Trimmed; blank means the deployment's default tag; "latest" only when allowed.
AttestResult<std::string> resolve_quorvel_release_tag(const AttestContext& ctx, const std::optional<std::string>& tag,
                                                      bool allow_latest);

// <api>/repos/<owner>/<repo>/releases/tags/<tag> (or /releases/latest).
std::string github_releases_api_url(const AttestContext& ctx, std::string_view owner, std::string_view repo,
                                    const std::optional<std::string>& tag);

// GET with GitHub's Accept and our User-Agent.
AttestResult<std::string> http_get_github(const AttestContext& ctx, const std::string& url, bool https_only = false);

// Whether a release-asset link may be followed: https, on the configured GitHub web or API host.
AttestResult<void> check_github_asset_url(const AttestContext& ctx, std::string_view url);

AttestResult<GhRelease> parse_gh_release(std::string_view body);

AttestResult<GithubReleaseTrust> fetch_github_release_trust_resolved(const AttestContext& ctx, const std::string& owner,
                                                                     const std::string& repo,
                                                                     const std::optional<std::string>& tag,
                                                                     bool allow_latest);

// Lower-case digests of a SHA256SUMS text, in file order.
AttestResult<std::vector<std::string>> parse_sha256sums(std::string_view text);

AttestResult<void> cross_check_code_hash_against_sha256sums(std::string_view code_hash,
                                                            const std::optional<std::vector<std::string>>& sums);

// Against the allowlist's list, else against the SHA256SUMS of the release the build names.
AttestResult<void> cross_check_code_hash_for_edge(const AttestContext& ctx, std::string_view code_hash,
                                                  std::string_view build_version, const std::string& owner,
                                                  const std::string& repo,
                                                  const std::optional<std::vector<std::string>>& sums);

AttestResult<void> assert_not_mutable_latest_url(std::string_view url);

std::string fallback_tip(const AttestContext& ctx, std::string_view owner, std::string_view repo,
                         std::string_view release_page);

}  // namespace velmora::quorvel_attest
