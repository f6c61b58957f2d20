/*
 * Runs one check of the edge and turns its outcome into a flat report with fixed JSON keys. The
 * endpoint is settled first and put into the verifier's options; the verifier's answer then goes
 * through either the failure or the success builder. The report holds its own values, so it can
 * outlive the context used for the check.
 */
#include "attestation/edge_command.hpp"

#include <openssl/ssl.h>

#include "velmora/core/text.hpp"

namespace velmora::attestation {

// Everything but these two fields keeps its default: empty texts, zero numbers and null JSON,
// which mean "not known" here.
QuorvelAttestResult QuorvelAttestResult::failure(std::string endpoint, std::string error) {
  QuorvelAttestResult r;
  r.endpoint = std::move(endpoint);
  r.error = std::move(error);
  return r;
}

QuorvelAttestResult QuorvelAttestResult::success(const quorvel_attest::VerifiedEdge& e) {
  QuorvelAttestResult r;
  r.ok = true;
  r.endpoint = e.endpoint;
  r.hostname = e.hostname;
  r.quote_format = e.quote_format;
  r.build_version = e.build_version;
  r.code_hash = e.code_hash;
  r.measurement = e.measurement.to_json();
  r.golden_version = e.golden_version;
  r.golden_trust_source = e.golden_trust_source;
  r.tls_cert_spki_sha256 = e.tls_cert_spki_sha256;
  r.peer_spki_sha256 = e.peer_spki_sha256;
  r.session_bind_mode = e.session_bind_mode;
  r.manifest_epoch = e.manifest_epoch;
  r.manifest_key_id = e.manifest_key_id;
  r.trust_source = e.trust_source;
  r.github_release_url = e.github_release_url;
  r.trust_fallback_tip = e.trust_fallback_tip;
  r.hardware = e.hardware;
  r.verified_at_unix = e.verified_at_unix;
  return r;
}

nlohmann::ordered_json QuorvelAttestResult::to_json() const {
  // The ordered JSON type keeps insertion order, so moving a line below moves its key in the
  // output.
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["endpoint"] = endpoint;
  j["hostname"] = hostname;
  j["quoteFormat"] = quote_format;
  j["buildVersion"] = build_version;
  j["codeHash"] = code_hash;
  j["measurement"] = measurement;
  if (golden_version) j["goldenVersion"] = *golden_version;
  if (golden_trust_source) j["goldenTrustSource"] = *golden_trust_source;
  j["tlsCertSpkiSha256"] = tls_cert_spki_sha256;
  j["peerSpkiSha256"] = peer_spki_sha256;
  j["sessionBindMode"] = session_bind_mode;
  j["manifestEpoch"] = manifest_epoch;
  j["manifestKeyId"] = manifest_key_id;
  j["trustSource"] = trust_source;
  j["githubReleaseUrl"] = github_release_url;
  j["trustFallbackTip"] = trust_fallback_tip;
  j["hardware"] = hardware;
  j["verifiedAtUnix"] = verified_at_unix;
  // Written on success too, as null, unlike the golden keys, which are left out.
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return j;
}

// Trimming only decides whether the text is blank: "  " gives the default edge, while " a " comes
// back with its spaces.
std::string choose_endpoint(const std::optional<std::string>& endpoint, const std::string& default_edge) {
  if (endpoint && !core::trim_unicode(*endpoint).empty()) return *endpoint;
  return default_edge;
}

QuorvelAttestResult verify_quorvel_attestation_blocking(const quorvel_attest::AttestContext& ctx,
                                                        const std::optional<std::string>& endpoint,
                                                        bool prefer_velmora_manifest) {
  OPENSSL_init_ssl(0, nullptr);
  // The defaults must come first, since the two assignments below replace parts of them.
  auto options = quorvel_attest::VerifyOptions::defaults(ctx.deployment);
  options.endpoint = choose_endpoint(endpoint, ctx.deployment.default_edge);
  options.prefer_velmora_manifest = prefer_velmora_manifest;
  auto verified = quorvel_attest::verify_quorvel_edge(ctx, options);
  // Reports the endpoint that was tried, so a blank request names the default edge.
  if (!verified) return QuorvelAttestResult::failure(options.endpoint, verified.error().display());
  return QuorvelAttestResult::success(*verified);
}

}  // namespace velmora::attestation
