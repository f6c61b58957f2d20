/*
 * Loads the allowlist of golden releases from local files, the website or a GitHub release, and
 * looks up single rows in it. Each route ends in the same parser, which insists on the expected
 * schema and key id; the local and website routes first verify a separate signature over the raw
 * bytes. The result carries a trust_source text naming the route taken. The epoch, the expiry date
 * and the grace period are carried along but not judged here, so a caller that depends on them has
 * to check them.
 */
#include "velmora/quorvel-attest/golden.hpp"

#include "doc_read.hpp"
#include "trust_io.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/manifest.hpp"

namespace velmora::quorvel_attest {

namespace {

using doc::Json;
using R = std::expected<void, std::string>;

// Only golden_version is required. The other fields stay empty when absent, and that matters
// later, because an empty pin matches no measurement.
std::expected<GoldenRelease, std::string> read_row(const Json& j) {
  if (auto o = doc::must_be_object(j, "GoldenRelease"); !o) return std::unexpected(o.error());
  GoldenRelease r;
  VELMORA_TRY(gv, doc::str(j, "golden_version"));
  r.golden_version = std::move(gv);
  // Pairs each JSON key with the member it fills, so another optional string needs one more entry
  // here. The pointers refer to r, which outlives the table.
  struct Opt {
    const char* key;
    std::optional<std::string>* out;
  } opts[] = {{"tls_key_policy", &r.tls_key_policy}, {"vehicle", &r.vehicle},
              {"launch_digest", &r.launch_digest},   {"image_digest", &r.image_digest},
              {"rootfs_verity_sha256", &r.rootfs_verity_sha256},
              {"mr_enclave", &r.mr_enclave},         {"mr_signer", &r.mr_signer},
              {"notes", &r.notes},                   {"retired_at", &r.retired_at}};
  for (auto& o : opts) {
    VELMORA_TRY(v, doc::opt_str(j, o.key));
    *o.out = std::move(v);
  }
  return r;
}

// Keeps the rows in document order. One bad row fails the whole list instead of being dropped, so
// an entry cannot vanish unnoticed.
std::expected<std::vector<GoldenRelease>, std::string> read_rows(const Json& obj, std::string_view key) {
  VELMORA_TRY(a, doc::array(obj, key, true));
  std::vector<GoldenRelease> out;
  for (const auto& e : *a) {
    VELMORA_TRY(row, read_row(e));
    out.push_back(std::move(row));
  }
  return out;
}

// Separates a role that is not published from one that is malformed. An absent or null role gives
// an empty optional without an error, but a role that is present must have a backends object.
std::expected<std::optional<GoldenRole>, std::string> read_role(const Json& roles, std::string_view key) {
  const Json* r = doc::find(roles, key);
  if (!r || r->is_null()) return std::optional<GoldenRole>{};
  if (auto o = doc::must_be_object(*r, "GoldenRole"); !o) return std::unexpected(o.error());
  const Json* b = doc::find(*r, "backends");
  if (!b) return std::unexpected(core::missing_field("backends"));
  if (!b->is_object()) return std::unexpected(core::invalid_type(*b, "a map"));
  GoldenRole role;
  // Backend names are not checked against a fixed set: each key becomes a map key as written, and
  // an unknown backend only shows up when the lookup misses.
  for (auto it = b->begin(); it != b->end(); ++it) {
    if (auto o = doc::must_be_object(it.value(), "GoldenBackend"); !o) return std::unexpected(o.error());
    GoldenBackend backend;
    VELMORA_TRY(active, read_rows(it.value(), "active"));
    VELMORA_TRY(retired, read_rows(it.value(), "retired"));
    backend.active = std::move(active);
    backend.retired = std::move(retired);
    role.backends.emplace(it.key(), std::move(backend));
  }
  return std::optional<GoldenRole>{std::move(role)};
}

// Checks structure only; the values of schema and key_id are judged by the caller. Everything is
// read into locals first, so the manifest is filled in only after every field has been read.
std::expected<GoldenDigestsManifest, std::string> read_manifest(const Json& j) {
  if (auto o = doc::must_be_object(j, "GoldenDigestsManifest"); !o) return std::unexpected(o.error());
  GoldenDigestsManifest m;
  VELMORA_TRY(schema, doc::str(j, "schema"));
  VELMORA_TRY(key_id, doc::str(j, "key_id"));
  VELMORA_TRY(pub, doc::str(j, "published_at"));
  VELMORA_TRY(epoch, doc::u64(j, "epoch"));
  VELMORA_TRY(not_after, doc::str(j, "not_after"));
  // Without this field the grace period is 0 days.
  VELMORA_TRY(grace, doc::opt_u64(j, "retired_grace_period_days", 0));
  VELMORA_TRY(url, doc::opt_str(j, "manifest_url"));
  // The roles object itself is required, even though each role inside it may be missing.
  const Json* roles = doc::find(j, "roles");
  if (!roles) return std::unexpected(core::missing_field("roles"));
  if (auto o = doc::must_be_object(*roles, "GoldenRoles"); !o) return std::unexpected(o.error());
  VELMORA_TRY(quorvel, read_role(*roles, "quorvel"));
  VELMORA_TRY(gateway, read_role(*roles, "gateway"));
  VELMORA_TRY(engine, read_role(*roles, "engine"));
  m.schema = std::move(schema);
  m.key_id = std::move(key_id);
  m.published_at = std::move(pub);
  m.epoch = epoch;
  m.not_after = std::move(not_after);
  m.retired_grace_period_days = grace;
  m.manifest_url = std::move(url);
  // Filled by position, and the three values have the same type. Reordering the members of
  // GoldenRoles, or these arguments, would still compile but would swap the allowlists of the
  // roles.
  m.roles = {std::move(quorvel), std::move(gateway), std::move(engine)};
  return m;
}

std::string website_golden_url(const AttestContext& ctx, const GoldenLoadOptions& o) {
  return o.website_url ? *o.website_url : ctx.deployment.website_base + std::string(kGoldenWebPath);
}

}  // namespace

// The shared last step of every route. A document that is well formed but has another schema or
// key id is refused here, so the loaders need not repeat that test.
AttestResult<GoldenDigestsManifest> parse_golden_manifest(std::string_view bytes) {
  auto j = parse_trust_json(bytes);
  if (!j) return std::unexpected(AttestError::manifest("golden json: " + j.error()));
  auto m = read_manifest(*j);
  if (!m) return std::unexpected(AttestError::manifest("golden json: " + m.error()));
  if (m->schema != kGoldenSchema) return std::unexpected(AttestError::manifest("unsupported golden schema " + m->schema));
  if (m->key_id != kGoldenKeyId)
    return std::unexpected(
        AttestError::manifest("unexpected golden key_id " + m->key_id + " (want " + std::string(kGoldenKeyId) + ")"));
  return std::move(*m);
}

AttestResult<VerifiedGoldenManifest> verify_signed_golden_bytes(const AttestContext& ctx, std::string_view bytes,
                                                                std::string_view signature_text) {
  auto key = verifying_key_from_hex(ctx.deployment.publishing_key_hex);
  if (!key) return std::unexpected(key.error());
  // The signature covers the exact bytes received, so it is checked before any parsing;
  // re-serialised JSON would not verify. The parser therefore sees only bytes that the publishing
  // key has signed.
  if (auto s = verify_manifest_signature(key->get(), bytes, signature_text); !s) return std::unexpected(s.error());
  auto m = parse_golden_manifest(bytes);
  if (!m) return std::unexpected(m.error());
  // This label suits the website route; the file loader replaces it with its own.
  return VerifiedGoldenManifest{std::move(*m), "velmora_fallback"};
}

// Body and signature come from two separate requests. If the site publishes a new manifest between
// them, the pair does not match and verification fails; a mixed pair is not accepted.
AttestResult<VerifiedGoldenManifest> fetch_signed_golden_www(const AttestContext& ctx, const std::string& url) {
  auto body = http_get_bytes(ctx, url);
  if (!body) return std::unexpected(body.error());
  auto sig = http_get_bytes(ctx, signature_url_for(url));
  if (!sig) return std::unexpected(sig.error());
  if (!core::is_valid_utf8(*sig)) return std::unexpected(AttestError::manifest("golden sig utf8: " + utf8_error_text(*sig)));
  return verify_signed_golden_bytes(ctx, *body, *sig);
}

AttestResult<VerifiedGoldenManifest> load_signed_golden_files(const AttestContext& ctx, const std::string& manifest_path,
                                                              const std::string& signature_path) {
  auto files = read_signed_files(manifest_path, signature_path);
  if (!files) return std::unexpected(files.error());
  auto v = verify_signed_golden_bytes(ctx, files->body, files->signature);
  // Changes the label only on success; an error passes through untouched.
  if (v) v->trust_source = "local";
  return v;
}

// Takes the asset straight from the release's download path, without asking the API. A missing or
// blank tag becomes the deployment's golden tag.
AttestResult<VerifiedGoldenManifest> fetch_github_golden_digests(const AttestContext& ctx, const std::string& owner,
                                                                 const std::string& repo,
                                                                 const std::optional<std::string>& tag) {
  std::string t = tag ? std::string(core::trim_unicode(*tag)) : std::string();
  if (t.empty()) t = ctx.deployment.golden_tag;
  // Tested after the default is filled in, so a configured "latest" is refused just like one the
  // caller passed.
  if (t == "latest")
    return std::unexpected(
        AttestError::manifest("golden releases/latest is refused (RB-04); pass --golden-github-tag epoch-N"));
  // For the tag epoch-12 the path ends in /releases/download/epoch-12/ followed by the asset name.
  const std::string url =
      ctx.deployment.github_web_base + "/" + owner + "/" + repo + "/releases/download/" + t + "/" + std::string(kGoldenAsset);
  auto body = http_get_bytes(ctx, url);
  if (!body) return std::unexpected(body.error());
  auto m = parse_golden_manifest(*body);
  if (!m) return std::unexpected(m.error());
  return VerifiedGoldenManifest{std::move(*m), "github"};
}

// Local files win, but only when both paths are given. Next comes the website if it is preferred;
// otherwise GitHub is tried first with the website as fallback. Failures of the first two choices
// are returned directly, without trying another source.
AttestResult<VerifiedGoldenManifest> load_golden_digests(const AttestContext& ctx, const GoldenLoadOptions& o) {
  if (o.manifest_path && o.signature_path) return load_signed_golden_files(ctx, *o.manifest_path, *o.signature_path);
  if (o.prefer_website) return fetch_signed_golden_www(ctx, website_golden_url(ctx, o));
  auto gh = fetch_github_golden_digests(ctx, o.github_owner.value_or(ctx.deployment.github_owner),
                                        o.github_repo.value_or(ctx.deployment.golden_repo), o.github_tag);
  if (gh) return gh;
  // Any GitHub error leads here, a refused tag or a bad document as much as a network failure. If
  // the website fails too, its error is the one returned.
  auto www = fetch_signed_golden_www(ctx, website_golden_url(ctx, o));
  if (!www) return std::unexpected(www.error());
  // The GitHub error is kept in the label, so code that tests for the fallback must compare the
  // beginning of the text, not the whole.
  www->trust_source = "velmora_fallback (GitHub error: " + gh.error().display() + ")";
  return www;
}

// Returns a copy of the first row with this version. Active rows are searched before retired ones,
// so a version on both lists yields its active row. The result does not say which list it came
// from, and the grace period plays no part here.
AttestResult<GoldenRelease> find_golden_release(const GoldenRoles& roles, std::string_view role, std::string_view backend,
                                                std::string_view version) {
  // A pointer to the member avoids copying a whole role, and it lets an unknown role name be
  // reported differently from a known role that the manifest leaves out.
  const std::optional<GoldenRole>* r = nullptr;
  if (role == "quorvel") r = &roles.quorvel;
  else if (role == "gateway") r = &roles.gateway;
  else if (role == "engine") r = &roles.engine;
  else return std::unexpected(AttestError::policy("unknown golden role " + std::string(role)));
  if (!r->has_value()) return std::unexpected(AttestError::policy("golden role " + std::string(role) + " missing"));
  auto it = (*r)->backends.find(backend);
  if (it == (*r)->backends.end())
    return std::unexpected(
        AttestError::policy("golden backend " + std::string(backend) + " missing for " + std::string(role)));
  for (const auto* list : {&it->second.active, &it->second.retired})
    for (const auto& row : *list)
      if (row.golden_version == version) return row;
  return std::unexpected(AttestError::policy("golden_version " + std::string(version) + " not on allowlist for " +
                                             std::string(role) + "/" + std::string(backend)));
}

// The kind of measurement decides which pin counts: mr_enclave against the value for an Mrenclave,
// image_digest for every other kind. A row without the relevant pin does not match. Letter case is
// ignored.
bool golden_os_pin_matches(const GoldenRelease& row, const quorvel_platform::Measurement& m) {
  if (m.kind == quorvel_platform::Measurement::Kind::Mrenclave)
    return row.mr_enclave && ascii_iequals(*row.mr_enclave, m.value);
  return row.image_digest && ascii_iequals(*row.image_digest, m.image_digest);
}

}  // namespace velmora::quorvel_attest
