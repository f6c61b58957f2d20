/*
 * Loads a signed list of ceremony releases from two local files or over HTTP, and looks up the
 * entry for an SPKI digest. Both routes get the document and its detached signature, check the
 * signature over the raw bytes, and only then parse the JSON. parse_ceremony_manifest does not
 * check the signature itself, so it relies on that order. The lookup works on the parsed lists and
 * takes the current time from its caller.
 */
#include "velmora/quorvel-attest/ceremony.hpp"

#include "doc_read.hpp"
#include "ossl.hpp"
#include "trust_io.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/http.hpp"
#include "velmora/quorvel-attest/manifest.hpp"

namespace velmora::quorvel_attest {

namespace {

using doc::Json;

// Fails as a whole on the first bad row, so a caller never gets a partial list. Rows keep document
// order, which decides the winner when a key is listed twice.
AttestResult<std::vector<CeremonyRelease>> read_rows(const Json& obj, std::string_view key) {
  auto fail = [](std::string m) { return std::unexpected(AttestError::manifest("ceremony json: " + std::move(m))); };
  // The true flag turns an absent or null key into an empty list, so a manifest without "retired"
  // still parses; a value of another type is an error.
  auto a = doc::array(obj, key, true);
  if (!a) return fail(a.error());
  std::vector<CeremonyRelease> out;
  for (const auto& r : **a) {
    if (auto o = doc::must_be_object(r, "CeremonyRelease"); !o) return fail(o.error());
    auto id = doc::str(r, "ceremony_id");
    if (!id) return fail(id.error());
    auto spki = doc::str(r, "spki_sha256");
    if (!spki) return fail(spki.error());
    auto gv = doc::str(r, "golden_version");
    if (!gv) return fail(gv.error());
    auto pub = doc::str(r, "published_at");
    if (!pub) return fail(pub.error());
    auto notes = doc::opt_str(r, "notes");
    if (!notes) return fail(notes.error());
    auto ra = doc::opt_str(r, "retired_at");
    if (!ra) return fail(ra.error());
    out.push_back({std::move(*id), std::move(*spki), std::move(*gv), std::move(*pub), std::move(*notes), std::move(*ra)});
  }
  return out;
}

}  // namespace

AttestResult<std::string> ceremony_fetch_url(const AttestContext& ctx, const std::string& url) {
  HttpClientOptions o;
  o.roots_pem = ctx.roots_pem;
  auto r = http_get(url, {}, o);
  if (!r) return std::unexpected(AttestError::http(r.error().message));
  return std::move(r->body);
}

// The signature covers the document byte for byte, so callers must pass it as received, before any
// parsing or re-encoding. Key and signature are hex, trimmed first: 64 digits for the 32-byte key,
// 128 for the 64-byte signature.
AttestResult<void> ceremony_verify_sig(const AttestContext& ctx, std::string_view document, std::string_view signature_text) {
  auto key_bytes = core::hex_decode(core::trim_unicode(ctx.deployment.publishing_key_hex));
  if (!key_bytes) return std::unexpected(AttestError::manifest("pinned pubkey: " + key_bytes.error()));
  if (key_bytes->size() != 32) return std::unexpected(AttestError::manifest("pinned pubkey length"));
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  if (!key) return std::unexpected(AttestError::manifest("pubkey: " + ossl::last_error("invalid Ed25519 public key")));
  auto sig = core::hex_decode(core::trim_unicode(signature_text));
  if (!sig) return std::unexpected(AttestError::manifest("ceremony sig hex: " + sig.error()));
  if (sig->size() != 64)
    return std::unexpected(AttestError::manifest("ceremony sig: signature must be 64 bytes, got " + std::to_string(sig->size())));
  if (!ed25519_verify(key.get(), document, *sig))
    return std::unexpected(AttestError::manifest("ceremony signature: signature verification failed"));
  return {};
}

// Each field is read into its own result, and the manifest is filled only once all have succeeded.
// The epoch and not_after are stored without being compared to anything, so a successful parse
// says nothing about freshness.
AttestResult<CeremonyManifest> parse_ceremony_manifest(std::string_view bytes) {
  auto fail = [](std::string m) { return std::unexpected(AttestError::manifest("ceremony json: " + std::move(m))); };
  auto j = parse_trust_json(bytes);
  if (!j) return fail(j.error());
  if (auto o = doc::must_be_object(*j, "CeremonyManifest"); !o) return fail(o.error());
  CeremonyManifest m;
  auto schema = doc::str(*j, "schema");
  if (!schema) return fail(schema.error());
  auto key_id = doc::str(*j, "key_id");
  if (!key_id) return fail(key_id.error());
  auto pub = doc::str(*j, "published_at");
  if (!pub) return fail(pub.error());
  auto epoch = doc::u64(*j, "epoch");
  if (!epoch) return fail(epoch.error());
  auto not_after = doc::str(*j, "not_after");
  if (!not_after) return fail(not_after.error());
  auto grace = doc::opt_u64(*j, "retired_grace_period_days", 0);
  if (!grace) return fail(grace.error());
  auto url = doc::opt_str(*j, "manifest_url");
  if (!url) return fail(url.error());
  auto hosts = doc::strings(*j, "hostnames");
  if (!hosts) return fail(hosts.error());
  auto active = read_rows(*j, "active");
  // read_rows already puts "ceremony json: " in front of its errors, so they pass through
  // unchanged; fail would add the prefix twice.
  if (!active) return std::unexpected(active.error());
  auto retired = read_rows(*j, "retired");
  if (!retired) return std::unexpected(retired.error());
  m.schema = std::move(*schema);
  m.key_id = std::move(*key_id);
  m.published_at = std::move(*pub);
  m.epoch = *epoch;
  m.not_after = std::move(*not_after);
  m.retired_grace_period_days = *grace;
  m.manifest_url = std::move(*url);
  m.hostnames = std::move(*hosts);
  m.active = std::move(*active);
  m.retired = std::move(*retired);
  // Checked after the fields are read, so a document of another schema that also lacks a required
  // field reports the missing field instead.
  if (m.schema != kCeremonySchema) return std::unexpected(AttestError::manifest("unsupported ceremony schema " + m.schema));
  if (m.key_id != kEdgeManifestKeyId)
    return std::unexpected(AttestError::manifest("unexpected ceremony key_id " + m.key_id + " (want " +
                                                 std::string(kEdgeManifestKeyId) + ")"));
  return m;
}

AttestResult<VerifiedCeremonyManifest> load_signed_ceremony_files(const AttestContext& ctx, const std::string& manifest_path,
                                                                  const std::string& signature_path) {
  auto files = read_signed_files(manifest_path, signature_path);
  if (!files) return std::unexpected(files.error());
  if (auto s = ceremony_verify_sig(ctx, files->body, files->signature); !s) return std::unexpected(s.error());
  auto m = parse_ceremony_manifest(files->body);
  if (!m) return std::unexpected(m.error());
  return VerifiedCeremonyManifest{std::move(*m), "local"};
}

AttestResult<VerifiedCeremonyManifest> load_ceremony_allowlist(const AttestContext& ctx, const CeremonyOptions& o) {
  // Local files are used only when both paths are set, and then no request is made.
  if (o.manifest_path && o.signature_path) return load_signed_ceremony_files(ctx, *o.manifest_path, *o.signature_path);
  const std::string url = o.url ? *o.url : ctx.deployment.website_base + std::string(kCeremonyWebPath);
  auto body = ceremony_fetch_url(ctx, url);
  if (!body) return std::unexpected(body.error());
  std::string sig_url = url;
  static constexpr std::string_view kName = "manifest.json";
  if (url.ends_with(kName)) {
    // Replaces each occurrence, not only the final one. The search resumes 12 characters on, the
    // length of "manifest.sig", which is just past the inserted text.
    for (size_t p = sig_url.find(kName); p != std::string::npos; p = sig_url.find(kName, p + 12))
      sig_url.replace(p, kName.size(), "manifest.sig");
  } else {
    sig_url += ".sig";
  }
  auto sig = ceremony_fetch_url(ctx, sig_url);
  if (!sig) return std::unexpected(sig.error());
  if (!core::is_valid_utf8(*sig)) return std::unexpected(AttestError::manifest("ceremony sig utf8: " + utf8_error_text(*sig)));
  if (auto s = ceremony_verify_sig(ctx, *body, *sig); !s) return std::unexpected(s.error());
  auto m = parse_ceremony_manifest(*body);
  if (!m) return std::unexpected(m.error());
  return VerifiedCeremonyManifest{std::move(*m), "velmora_fallback"};
}

// Active rows are searched before retired ones, so a key in both lists yields its active row with
// no date check. The result is a copy and does not depend on the manifest's lifetime.
std::optional<CeremonyRelease> find_ceremony_release_by_spki(const CeremonyManifest& m, std::string_view spki_hex,
                                                             int64_t now) {
  const std::string want = ascii_lower(core::trim_unicode(spki_hex));
  for (const auto& r : m.active)
    if (ascii_iequals(r.spki_sha256, want)) return r;
  for (const auto& r : m.retired) {
    if (!ascii_iequals(r.spki_sha256, want)) continue;
    if (!r.retired_at) return r;
    auto at = parse_rfc3339_secs(*r.retired_at);
    // An unreadable date rules out this row only; a later retired row with the same key can still
    // match.
    if (!at) continue;
    if (within_grace(*at, m.retired_grace_period_days, now)) return r;
  }
  return std::nullopt;
}

}  // namespace velmora::quorvel_attest
