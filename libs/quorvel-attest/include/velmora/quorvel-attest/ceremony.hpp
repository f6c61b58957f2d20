#pragma once
// The TLS key-ceremony allowlist: the signed list of the edge's TLS keys (SPKI SHA-256) that
// came out of a key ceremony inside the trusted environment, with the golden version of the
// image that ran it. Read from local files or from the maker's website; never from GitHub.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

struct CeremonyRelease {
  std::string ceremony_id;
  std::string spki_sha256;
  std::string golden_version;
  std::string published_at;
  std::optional<std::string> notes;
  std::optional<std::string> retired_at;
};

struct CeremonyManifest {
  std::string schema;
  std::string key_id;
  std::string published_at;
  uint64_t epoch = 0;       // carried, held to no floor
  std::string not_after;    // carried, not enforced
  uint64_t retired_grace_period_days = 0;
  std::optional<std::string> manifest_url;
  std::vector<std::string> hostnames;
  std::vector<CeremonyRelease> active;
  std::vector<CeremonyRelease> retired;
};

struct VerifiedCeremonyManifest {
  CeremonyManifest manifest;
  std::string trust_source;  // "local" or "velmora_fallback"
};

struct CeremonyOptions {
  std::optional<std::string> manifest_path;
  std::optional<std::string> signature_path;
  std::optional<std::string> url;  // replaces the website's address
};

AttestResult<VerifiedCeremonyManifest> load_ceremony_allowlist(const AttestContext& ctx, const CeremonyOptions& options);
AttestResult<VerifiedCeremonyManifest> load_signed_ceremony_files(const AttestContext& ctx, const std::string& manifest_path,
                                                                  const std::string& signature_path);

// Plain GET: the client's error text alone on failure (error statuses included).
AttestResult<std::string> ceremony_fetch_url(const AttestContext& ctx, const std::string& url);

// The signature text trimmed only at its ends (inner white space is refused).
AttestResult<void> ceremony_verify_sig(const AttestContext& ctx, std::string_view document, std::string_view signature_text);
AttestResult<CeremonyManifest> parse_ceremony_manifest(std::string_view bytes);

// First active row with this SPKI digest (trimmed, ASCII case ignored), else the first retired
// row still inside its grace period (or without retired_at).
std::optional<CeremonyRelease> find_ceremony_release_by_spki(const CeremonyManifest& manifest, std::string_view spki_hex,
                                                             int64_t now);

}  // namespace velmora::quorvel_attest
