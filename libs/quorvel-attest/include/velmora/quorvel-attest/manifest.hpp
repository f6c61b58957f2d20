#pragma once
// Signed trust documents and the edge manifest.
//
// A trust document is UTF-8 JSON with a detached Ed25519 signature (128 hex digits) in a
// second file. The signature is checked over the exact bytes received, against the pinned
// publishing key, before a single field is read; the same bytes are then parsed.
//
// The edge manifest lists, per region, the releases of the Quorvel edge that may serve its
// host names. It comes signed from the website or from local files, or unsigned as the asset
// of a GitHub release (where the release itself is the trust).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <memory>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-platform/challenge.hpp"

namespace velmora::quorvel_attest {

using Measurement = quorvel_platform::Measurement;
using QuoteFormat = quorvel_platform::QuoteFormat;

struct ManifestPolicy {
  uint64_t max_quote_age_ms = 0;
  bool reject_debug = true;
  bool require_session_spki_bind = true;
  bool require_runtime_policy_pin = true;
};

struct EdgeRelease {
  std::string build_version;
  std::string code_hash;
  std::vector<std::string> quote_formats;
  std::optional<std::string> golden_version;
  std::optional<std::string> policy_hash;
  Measurement measurement;
  std::optional<std::string> notes;
  std::optional<std::string> retired_at;
};

struct ManifestRegion {
  std::string region;
  std::vector<std::string> hostnames;
  std::vector<EdgeRelease> active;
  std::vector<EdgeRelease> retired;
};

struct NextKey {
  std::string key_id;
  std::string public_key_hex;
  std::optional<std::string> not_before;
};

struct QuorvelEdgeManifest {
  std::string schema;
  std::string key_id;
  std::string published_at;
  uint64_t epoch = 0;
  std::string not_after;
  uint64_t retired_grace_period_days = 30;
  std::optional<std::string> manifest_url;
  ManifestPolicy policy;
  std::vector<ManifestRegion> regions;
  std::optional<NextKey> next_key;
};

struct VerifiedManifest {
  QuorvelEdgeManifest manifest;
  std::string key_id;  // the document's key_id, or "github:<repo>:<tag>" for a release asset
  std::string bytes;   // the exact document
};

// ---- Fetching -------------------------------------------------------------------------------

// GET with Accept "application/json, text/plain, */*": "GET <url>: <client error>",
// "GET <url>: HTTP <status>" outside 200-299, the body otherwise.
AttestResult<std::string> http_get_bytes(const AttestContext& ctx, const std::string& url);

// U with its first "manifest.json" replaced by "manifest.sig" when it ends so, else U + ".sig".
std::string signature_url_for(std::string_view document_url);

// ---- Signatures -----------------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Ed25519Key = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Trimmed hex of 32 bytes: "public key must be 32 bytes" or the decoder's message.
AttestResult<Ed25519Key> verifying_key_from_hex(std::string_view hex);

// The signature text trimmed, blanks, CR and LF removed inside it, hex-decoded ("sig hex: ..."),
// 64 bytes ("signature must be 64 bytes"), verified over the exact bytes
// ("Ed25519 signature invalid").
AttestResult<void> verify_manifest_signature(EVP_PKEY* key, std::string_view document, std::string_view signature_text);

// ---- The edge manifest ----------------------------------------------------------------------

// Schema, expiry (at ctx's clock), policy pin and active releases' policy hashes. No signature.
AttestResult<QuorvelEdgeManifest> parse_and_validate_manifest(const AttestContext& ctx, std::string_view bytes);

// Signature over the exact bytes first, then parse_and_validate_manifest, then the key id.
AttestResult<VerifiedManifest> verify_signed_manifest_bytes(const AttestContext& ctx, std::string_view bytes,
                                                            std::string_view signature_text);
AttestResult<VerifiedManifest> fetch_signed_manifest(const AttestContext& ctx, const std::string& url);
AttestResult<VerifiedManifest> load_signed_manifest_files(const AttestContext& ctx, const std::string& manifest_path,
                                                          const std::string& signature_path);

// The releases of the first region serving `hostname` that match every claim, active ones
// first. Errors: "hostname <h> not in manifest", "edge measurement/build/code_hash/policy_hash
// not on allowlist for this hostname", a timestamp error of a matching row's retired_at.
AttestResult<std::vector<const EdgeRelease*>> find_matching_releases(
    const AttestContext& ctx, const QuorvelEdgeManifest& manifest, std::string_view hostname,
    std::string_view build_version, std::string_view code_hash, const Measurement& measurement,
    QuoteFormat quote_format, const std::optional<std::string>& policy_hash);

// "YYYY-MM-DDTHH:MM:SS[.frac]Z" in whole seconds since 1970 (the lenient subset the documents
// use: no range checks, out-of-range fields carry over).
AttestResult<uint64_t> parse_rfc3339_secs(std::string_view text);

// Whether a row retired at `retired_at_secs` is still inside its grace period at `now`.
bool within_grace(uint64_t retired_at_secs, uint64_t grace_days, int64_t now);

// ---- Shared reading of documents ------------------------------------------------------------

// Reads one JSON document: duplicate keys refused, nesting deeper than 128 refused.
std::expected<nlohmann::json, std::string> parse_trust_json(std::string_view bytes);

}  // namespace velmora::quorvel_attest
