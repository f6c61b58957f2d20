#pragma once
// The body of desktop_verify_quorvel_attestation: the edge verified end to end, always
// answered with a QuorvelAttestResult (failures have ok false and the error text).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/verify.hpp"

namespace velmora::attestation {

struct QuorvelAttestResult {
  bool ok = false;
  std::string endpoint;
  std::string hostname;
  std::string quote_format;
  std::string build_version;
  std::string code_hash;
  nlohmann::ordered_json measurement;  // null on failure
  std::optional<std::string> golden_version;
  std::optional<std::string> golden_trust_source;
  std::string tls_cert_spki_sha256;
  std::string peer_spki_sha256;
  std::string session_bind_mode;
  uint64_t manifest_epoch = 0;
  std::string manifest_key_id;
  std::string trust_source;
  std::string github_release_url;
  std::string trust_fallback_tip;
  nlohmann::ordered_json hardware;  // null on failure
  uint64_t verified_at_unix = 0;
  std::optional<std::string> error;

  static QuorvelAttestResult failure(std::string endpoint, std::string error);
  static QuorvelAttestResult success(const quorvel_attest::VerifiedEdge& edge);
  // Keys in the report's fixed order; goldenVersion and goldenTrustSource only when present.
  nlohmann::ordered_json to_json() const;
};

// The endpoint to verify: the given text unless it is blank, else the default edge.
std::string choose_endpoint(const std::optional<std::string>& endpoint, const std::string& default_edge);

QuorvelAttestResult verify_quorvel_attestation_blocking(const quorvel_attest::AttestContext& ctx,
                                                        const std::optional<std::string>& endpoint,
                                                        bool prefer_velmora_manifest);

}  // namespace velmora::attestation
