#pragma once
// Golden digests: the maker's signed list of approved measurements per deployment role and TEE
// backend. The edge verifier looks up the golden version that the edge manifest names for the
// edge's build and compares its image digest (or enclave measurement) with the edge's claim.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-platform/challenge.hpp"

namespace velmora::quorvel_attest {

struct GoldenRelease {
  std::string golden_version;
  std::optional<std::string> tls_key_policy;
  std::optional<std::string> vehicle;
  std::optional<std::string> launch_digest;
  std::optional<std::string> image_digest;
  std::optional<std::string> rootfs_verity_sha256;
  std::optional<std::string> mr_enclave;
  std::optional<std::string> mr_signer;
  std::optional<std::string> notes;
  std::optional<std::string> retired_at;
};

struct GoldenBackend {
  std::vector<GoldenRelease> active;
  std::vector<GoldenRelease> retired;
};

struct GoldenRole {
  std::map<std::string, GoldenBackend, std::less<>> backends;
};

struct GoldenRoles {
  std::optional<GoldenRole> quorvel, gateway, engine;
};

struct GoldenDigestsManifest {
  std::string schema;
  std::string key_id;
  std::string published_at;
  uint64_t epoch = 0;
  std::string not_after;
  uint64_t retired_grace_period_days = 0;
  std::optional<std::string> manifest_url;
  GoldenRoles roles;
};

struct VerifiedGoldenManifest {
  GoldenDigestsManifest manifest;
  // "github", "velmora_fallback", "velmora_fallback (GitHub error: <error>)" or "local".
  std::string trust_source;
};

struct GoldenLoadOptions {
  std::optional<std::string> github_owner;  // absent: the deployment's organisation
  std::optional<std::string> github_repo;   // absent: the deployment's golden repository
  std::optional<std::string> github_tag;    // absent or blank: the deployment's golden tag
  std::optional<std::string> website_url;   // absent: the website copy
  std::optional<std::string> manifest_path;
  std::optional<std::string> signature_path;
  bool prefer_website = false;
};

AttestResult<VerifiedGoldenManifest> load_golden_digests(const AttestContext& ctx, const GoldenLoadOptions& options);
AttestResult<VerifiedGoldenManifest> fetch_github_golden_digests(const AttestContext& ctx, const std::string& owner,
                                                                 const std::string& repo,
                                                                 const std::optional<std::string>& tag);
AttestResult<VerifiedGoldenManifest> fetch_signed_golden_www(const AttestContext& ctx, const std::string& url);
AttestResult<VerifiedGoldenManifest> load_signed_golden_files(const AttestContext& ctx, const std::string& manifest_path,
                                                              const std::string& signature_path);
AttestResult<VerifiedGoldenManifest> verify_signed_golden_bytes(const AttestContext& ctx, std::string_view bytes,
                                                                std::string_view signature_text);
AttestResult<GoldenDigestsManifest> parse_golden_manifest(std::string_view bytes);

// Role "quorvel", "gateway" or "engine"; exact, case-sensitive comparisons; active rows first.
AttestResult<GoldenRelease> find_golden_release(const GoldenRoles& roles, std::string_view role, std::string_view backend,
                                                std::string_view golden_version);

// mrenclave against mr_enclave, a launch-digest measurement's image_digest against image_digest.
bool golden_os_pin_matches(const GoldenRelease& release, const quorvel_platform::Measurement& measurement);

}  // namespace velmora::quorvel_attest
