#pragma once
// The Quorvel edge's challenge records and the "v1" report-data binding.
//
// The edge answers a fresh 32-byte nonce with the identity it claims, a hardware quote and the
// echoed nonce. The quote's 64 bytes of report data must be
//   SHA-256(preimage_v1(nonce, canonical identity)) || 32 zero bytes
// so a quote that carries that value was produced by an enclave or VM that saw this nonce and
// claims this identity (including the digest of the TLS key it serves).
//
// Everything here is pure computation: no I/O, no clock, no shared state.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::quorvel_platform {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kChallengeDomainTag = "velmora-quorvel-challenge-v1";
inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kReportDataLen = 64;
inline constexpr size_t kPreimageMrenclaveLen = 189;
inline constexpr size_t kPreimageLaunchDigestLen = 221;

// ---- Records -------------------------------------------------------------------------------

enum class QuoteFormat { SgxDcapEcdsa, SgxReport, SnpReport };

// "sgx_dcap_ecdsa", "sgx_report", "snp_report".
std::string_view quote_format_name(QuoteFormat f);
// The inverse; any other text fails with "unknown variant `x`, expected one of ...".
std::expected<QuoteFormat, std::string> parse_quote_format(std::string_view name);

// The hardware measurement an edge claims, tagged in JSON by "kind".
struct Measurement {
  enum class Kind { Mrenclave, LaunchDigest };
  Kind kind = Kind::Mrenclave;
  std::string value;          // Mrenclave: MRENCLAVE digest text
  std::string launch_digest;  // LaunchDigest: the VM's launch digest text
  std::string image_digest;   // LaunchDigest: digest text of its disk image

  static Measurement mrenclave(std::string value);
  static Measurement launch(std::string launch_digest, std::string image_digest);

  std::string_view kind_name() const;  // "mrenclave" or "launch_digest"
  // Missing/unknown "kind" or a missing further key is refused; other keys are ignored.
  static std::expected<Measurement, std::string> from_json(const Json& j);
  // "kind" first, then "value", or "launch_digest" and "image_digest".
  nlohmann::ordered_json to_json() const;
  bool operator==(const Measurement&) const = default;
};

struct EdgeIdentity {
  std::string build_version;
  std::string code_hash;
  Measurement measurement;
  std::string tls_cert_spki_sha256;
  std::optional<std::string> policy_hash;  // not part of the binding

  static std::expected<EdgeIdentity, std::string> from_json(const Json& j);
  bool operator==(const EdgeIdentity&) const = default;
};

// The edge's answer to a challenge.
struct AttestationChallengeResponse {
  uint32_t schema_version = 0;
  uint32_t report_data_version = 0;
  EdgeIdentity edge;
  std::string challenge_nonce_b64;  // URL-safe base64 without padding
  QuoteFormat quote_format = QuoteFormat::SnpReport;
  std::string quote_b64;  // standard base64 with padding

  // From a parsed value (object, or array of the six values in declared order).
  static std::expected<AttestationChallengeResponse, std::string> from_json(const Json& j);
  // From the response text: one JSON value, no duplicate keys, only white space after it.
  static std::expected<AttestationChallengeResponse, std::string> parse(std::string_view text);
};

// The challenge request body: {"nonce_b64": <43 URL-safe base64 characters>}.
std::string challenge_request_body(std::span<const uint8_t> nonce);

// ---- Errors --------------------------------------------------------------------------------

struct ChallengeBindError {
  enum class Kind { NonceLength, InvalidHexField, HexFieldNot32Bytes };
  Kind kind;
  size_t nonce_len = 0;  // NonceLength
  std::string label;     // the field label for the hex kinds
  std::string reason;    // InvalidHexField: the decoder's message or "empty"

  // "nonce must be exactly 32 bytes, got N" / "invalid hex field L: R" /
  // "hex field L must decode to 32 bytes".
  std::string display() const;
};

// The library's outward error. The binding check produces only the attestation kind,
// displayed "attestation failed: " + reason.
struct PlatformError {
  enum class Kind { Attestation };
  Kind kind = Kind::Attestation;
  std::string reason;

  static PlatformError attestation(std::string reason) { return {Kind::Attestation, std::move(reason)}; }
  static PlatformError from(const ChallengeBindError& e) { return attestation(e.display()); }
  std::string display() const { return "attestation failed: " + reason; }
};

// ---- Binding -------------------------------------------------------------------------------

// Trim Unicode white space; 64 hex digits are lowered, anything else is replaced by the
// lower-case hex SHA-256 of the trimmed text. Never fails.
std::string canonicalize_digest_field(std::string_view text);

// A canonical copy of `id` (digests canonicalised, build_version untouched). Fails only when
// tls_cert_spki_sha256 is blank: invalid hex field "tls_cert_spki_sha256", reason "empty".
std::expected<EdgeIdentity, ChallengeBindError> canonicalize_edge_identity(const EdgeIdentity& id);

// Trimmed hex (either case) that must decode to exactly 32 bytes.
std::expected<std::array<uint8_t, 32>, ChallengeBindError> decode_hex32(std::string_view text, std::string_view label);

// The v1 preimage (189 bytes for "mrenclave", 221 for "launch_digest") from a canonical identity.
std::expected<Bytes, ChallengeBindError> build_preimage_v1(std::span<const uint8_t> nonce, const EdgeIdentity& canonical);

// SHA-256 of the preimage of the canonicalised identity, followed by 32 zero bytes.
std::expected<std::array<uint8_t, 64>, ChallengeBindError> build_report_data_v1(std::span<const uint8_t> nonce,
                                                                                 const EdgeIdentity& id);

// Whether `report_data` is the v1 report data (constant-time comparison; any length other
// than 64 never matches).
std::expected<bool, ChallengeBindError> report_data_matches_v1(std::span<const uint8_t> nonce, const EdgeIdentity& id,
                                                               std::span<const uint8_t> report_data);

// The 64 report-data bytes inside a quote given as standard base64 text.
std::expected<std::array<uint8_t, 64>, std::string> sgx_dcap_quote_reportdata(std::string_view quote_b64);
std::expected<std::array<uint8_t, 64>, std::string> sgx_report_reportdata(std::string_view quote_b64);
std::expected<std::array<uint8_t, 64>, std::string> snp_report_reportdata(std::string_view quote_b64);

// The full binding check of a challenge response against the nonce the client sent:
// versions, the nonce echo, and the quote's report data. Proves the binding only; whether the
// quote is genuine is the evidence verifiers' business.
std::expected<void, PlatformError> verify_challenge_report_data(std::span<const uint8_t> client_nonce,
                                                                const AttestationChallengeResponse& response);

}  // namespace velmora::quorvel_platform
