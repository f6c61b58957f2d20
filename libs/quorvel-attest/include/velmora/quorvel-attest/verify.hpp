#pragma once
// The edge verification driver: reads the live edge's TLS key, challenges the edge with a fresh
// nonce, chooses the allowlist of edge releases (a GitHub release, the signed website copy, or
// local files), and runs the checks in their fixed order: epoch floor, report-data binding, TLS
// session binding, allowlist, golden digests, key-ceremony allowlist, code hash against the
// release's checksum list, and the hardware quote with its measurement. The first failing step
// ends the verification.
//
// Everything runs on the calling thread and blocks; requests are made one after another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/quorvel-attest/ceremony.hpp"
#include "velmora/quorvel-attest/challenge_client.hpp"
#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-attest/golden.hpp"
#include "velmora/quorvel-attest/manifest.hpp"
#include "velmora/quorvel-attest/tls_spki.hpp"

namespace velmora::quorvel_attest {

inline constexpr std::string_view kGoldenRoleQuorvel = "quorvel";
inline constexpr std::string_view kGoldenBackendSnp = "sev-snp-cvm";

struct VerifyOptions {
  std::string endpoint;
  std::string github_owner;
  std::string github_repo;
  GoldenLoadOptions golden;
  std::optional<std::string> hostname_override;
  std::optional<std::string> fallback_manifest_url;  // absent: the website copy
  std::optional<std::string> manifest_path;
  std::optional<std::string> manifest_sig_path;
  std::optional<std::string> release_tag;
  CeremonyOptions ceremony;
  bool skip_session_bind = false;
  bool prefer_velmora_manifest = false;
  bool allow_latest = false;
  bool require_golden = true;
  bool require_ceremony = true;

  // The production edge, the deployment's organisation and edge repository.
  static VerifyOptions defaults(const Deployment& deployment);
};

struct TrustBundle {
  VerifiedManifest manifest;
  std::string trust_source;  // "github", "velmora_fallback" or "local"
  std::string github_release_url;
  std::string trust_fallback_tip;
  std::optional<std::vector<std::string>> sha256sums;
};

struct VerifiedEdge {
  std::string endpoint;
  std::string hostname;
  std::string quote_format;
  std::string build_version;
  std::string code_hash;
  quorvel_platform::Measurement measurement;
  std::optional<std::string> golden_version;
  std::optional<std::string> golden_trust_source;
  std::string tls_cert_spki_sha256;
  std::string peer_spki_sha256;
  std::string session_bind_mode;  // "spki", "cert_der" or "skipped"
  uint64_t manifest_epoch = 0;
  std::string manifest_key_id;
  std::string trust_source;
  std::string github_release_url;
  std::string trust_fallback_tip;
  nlohmann::ordered_json hardware;  // snake_case evidence summary
  uint64_t verified_at_unix = 0;
};

struct GoldenMatch {
  const EdgeRelease* release = nullptr;
  std::optional<std::string> golden_version;
  std::string trust_source;
};

AttestResult<VerifiedEdge> verify_quorvel_edge(const AttestContext& ctx, const VerifyOptions& options);

AttestResult<TrustBundle> load_trust_bundle(const AttestContext& ctx, const VerifyOptions& options);
AttestResult<TrustBundle> load_velmora_fallback(const AttestContext& ctx, const VerifyOptions& options,
                                                const std::string& github_release_page,
                                                const std::optional<std::string>& tip);

AttestResult<VerifiedEdge> finish_verify(const AttestContext& ctx, const ChallengeOutcome& outcome,
                                         const TrustBundle& bundle, const PeerTlsIdentity& peer,
                                         const std::string& allowlist_host, const VerifyOptions& options);

AttestResult<GoldenMatch> match_golden_for_candidates(const AttestContext& ctx,
                                                      const std::vector<const EdgeRelease*>& candidates,
                                                      const quorvel_platform::Measurement& claimed,
                                                      const GoldenLoadOptions& golden);

// "v1.4.2" -> "v1.4.3"; none with fewer than three numeric pieces.
std::optional<std::string> bump_semver_patch_tag(std::string_view tag);

}  // namespace velmora::quorvel_attest
