/*
 * Obtains a signed JSON manifest of edge releases, over HTTP or from local files, and finds which
 * of its releases fit a set of observed values. Both routes meet in verify_signed_manifest_bytes,
 * which checks the Ed25519 signature over the raw bytes, then turns the JSON into structs, applies
 * the schema, expiry and policy rules, and compares the key id last. find_matching_releases works
 * on a manifest already in memory and hands back pointers into it. The clock, the publishing key
 * and the root certificates come from the AttestContext, and nothing is kept between calls.
 */
#include "velmora/quorvel-attest/manifest.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include "doc_read.hpp"
#include "ossl.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/http.hpp"
#include "trust_io.hpp"

namespace velmora::quorvel_attest {

namespace {

using doc::Json;
using quorvel_platform::quote_format_name;

constexpr size_t kMaxDepth = 128;

// Fields are read and checked before the first one is moved into the result, so the order of the
// reads decides which error is reported when several fields are bad. Errors leave here already
// prefixed with "json: ".
AttestResult<EdgeRelease> read_release(const Json& j) {
  auto fail = [](std::string m) { return std::unexpected(AttestError::manifest("json: " + std::move(m))); };
  if (auto o = doc::must_be_object(j, "EdgeRelease"); !o) return fail(o.error());
  EdgeRelease r;
  auto bv = doc::str(j, "build_version");
  if (!bv) return fail(bv.error());
  auto ch = doc::str(j, "code_hash");
  if (!ch) return fail(ch.error());
  auto qf = doc::strings(j, "quote_formats");
  if (!qf) return fail(qf.error());
  auto gv = doc::opt_str(j, "golden_version");
  if (!gv) return fail(gv.error());
  auto ph = doc::opt_str(j, "policy_hash");
  if (!ph) return fail(ph.error());
  const Json* m = doc::find(j, "measurement");
  if (!m) return fail(core::missing_field("measurement"));
  auto meas = Measurement::from_json(*m);
  if (!meas) return fail(meas.error());
  auto notes = doc::opt_str(j, "notes");
  if (!notes) return fail(notes.error());
  auto ra = doc::opt_str(j, "retired_at");
  if (!ra) return fail(ra.error());
  r.build_version = std::move(*bv);
  r.code_hash = std::move(*ch);
  r.quote_formats = std::move(*qf);
  r.golden_version = std::move(*gv);
  r.policy_hash = std::move(*ph);
  r.measurement = std::move(*meas);
  r.notes = std::move(*notes);
  r.retired_at = std::move(*ra);
  return r;
}

// One bad element fails the whole list. Its error is passed on unchanged because read_release has
// already added the "json: " prefix.
AttestResult<std::vector<EdgeRelease>> read_releases(const Json& obj, std::string_view key, bool optional) {
  auto a = doc::array(obj, key, optional);
  if (!a) return std::unexpected(AttestError::manifest("json: " + a.error()));
  std::vector<EdgeRelease> out;
  for (const auto& e : **a) {
    auto r = read_release(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Checks shape only: that fields are there and have the right type. What the values mean, such as
// the schema name, the expiry or the form of a hash, is judged afterwards in
// parse_and_validate_manifest.
AttestResult<QuorvelEdgeManifest> read_manifest(const Json& j) {
  auto fail = [](std::string m) { return std::unexpected(AttestError::manifest("json: " + std::move(m))); };
  if (auto o = doc::must_be_object(j, "QuorvelEdgeManifest"); !o) return fail(o.error());
  QuorvelEdgeManifest m;
  auto schema = doc::str(j, "schema");
  if (!schema) return fail(schema.error());
  auto key_id = doc::str(j, "key_id");
  if (!key_id) return fail(key_id.error());
  auto published = doc::str(j, "published_at");
  if (!published) return fail(published.error());
  auto epoch = doc::u64(j, "epoch");
  if (!epoch) return fail(epoch.error());
  auto not_after = doc::str(j, "not_after");
  if (!not_after) return fail(not_after.error());
  // 30 is the fallback for a manifest without this field. The value is in days; within_grace turns
  // it into seconds.
  auto grace = doc::opt_u64(j, "retired_grace_period_days", 30);
  if (!grace) return fail(grace.error());
  auto url = doc::opt_str(j, "manifest_url");
  if (!url) return fail(url.error());
  m.schema = std::move(*schema);
  m.key_id = std::move(*key_id);
  m.published_at = std::move(*published);
  m.epoch = *epoch;
  m.not_after = std::move(*not_after);
  m.retired_grace_period_days = *grace;
  m.manifest_url = std::move(*url);

  const Json* policy = doc::find(j, "policy");
  if (!policy) return fail(core::missing_field("policy"));
  if (auto o = doc::must_be_object(*policy, "ManifestPolicy"); !o) return fail(o.error());
  auto age = doc::u64(*policy, "max_quote_age_ms");
  if (!age) return fail(age.error());
  auto rd = doc::boolean(*policy, "reject_debug");
  if (!rd) return fail(rd.error());
  // This flag and the next fall back to true, so a manifest has to turn them off explicitly.
  auto bind = doc::opt_bool(*policy, "require_session_spki_bind", true);
  if (!bind) return fail(bind.error());
  auto pin = doc::opt_bool(*policy, "require_runtime_policy_pin", true);
  if (!pin) return fail(pin.error());
  // The values go in by position and three of them are bools, so reordering the members of
  // ManifestPolicy would still compile and silently swap their meaning.
  m.policy = {*age, *rd, *bind, *pin};

  auto regions = doc::array(j, "regions", false);
  if (!regions) return fail(regions.error());
  for (const auto& rj : **regions) {
    if (auto o = doc::must_be_object(rj, "ManifestRegion"); !o) return fail(o.error());
    ManifestRegion region;
    auto name = doc::str(rj, "region");
    if (!name) return fail(name.error());
    auto hosts = doc::strings(rj, "hostnames");
    if (!hosts) return fail(hosts.error());
    auto active = read_releases(rj, "active", false);
    // Errors from read_releases bypass fail(), which would put a second "json: " in front of them.
    if (!active) return std::unexpected(active.error());
    auto retired = read_releases(rj, "retired", true);
    if (!retired) return std::unexpected(retired.error());
    region.region = std::move(*name);
    region.hostnames = std::move(*hosts);
    region.active = std::move(*active);
    region.retired = std::move(*retired);
    m.regions.push_back(std::move(region));
  }

  // A missing next_key and an explicit null are treated alike and leave m.next_key as it was
  // constructed.
  if (const Json* nk = doc::find(j, "next_key"); nk && !nk->is_null()) {
    if (auto o = doc::must_be_object(*nk, "NextKey"); !o) return fail(o.error());
    auto id = doc::str(*nk, "key_id");
    if (!id) return fail(id.error());
    auto pk = doc::str(*nk, "public_key_hex");
    if (!pk) return fail(pk.error());
    auto nb = doc::opt_str(*nk, "not_before");
    if (!nb) return fail(nb.error());
    m.next_key = NextKey{std::move(*id), std::move(*pk), std::move(*nb)};
  }
  return m;
}

// Accepts the hex form of a 32-byte value in lowercase only, so one "A" among the 64 characters is
// enough to fail it.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Decimal text as Rust's integer parsers read it: one leading "+" (and "-" for signed).
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  bool neg = false;
  // A "+" is dropped for every T, but "-" only for signed types. For uint32_t the "-" of "-5"
  // therefore stays in the text and the digit loop rejects it.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  } else if (std::numeric_limits<T>::is_signed && !s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Catches empty text as well as a lone sign, which would otherwise come out as 0.
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping here keeps v far below the range of __int128 however many digits follow. The bound
    // is one above the maximum because the smallest signed value has that magnitude: for int64_t,
    // 9223372036854775808 must survive until the sign is applied.
    if (v > static_cast<__int128>(std::numeric_limits<T>::max()) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  // With the sign applied the exact range is enforced, so 9223372036854775808 without a minus
  // fails for int64_t while -9223372036854775808 passes.
  if (v > static_cast<__int128>(std::numeric_limits<T>::max()) || v < static_cast<__int128>(std::numeric_limits<T>::min()))
    return std::nullopt;
  return static_cast<T>(v);
}

// The result has at least one element, even for empty input, and callers index [0] on the strength
// of that. Empty pieces are kept: "a--b" split at '-' gives "a", "" and "b". The pieces are views
// into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Rounds towards minus infinity, where the built-in division rounds towards zero: -1 / 400 is 0,
// but floor_div(-1, 400) is -1. The date arithmetic needs this so that the year within a 400-year
// era stays in 0 to 399 for negative years.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The kind decides which fields count, so measurements of different kinds are unequal whatever
// their other fields hold. The text is compared without regard to ASCII case.
bool measurement_equal(const Measurement& a, const Measurement& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Measurement::Kind::Mrenclave) return ascii_iequals(a.value, b.value);
  return ascii_iequals(a.launch_digest, b.launch_digest) && ascii_iequals(a.image_digest, b.image_digest);
}

// The comparison is made before the addition, as a wrapped sum could no longer be told from a
// small one. On overflow the result sticks at the maximum.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Testing a first avoids a division by zero; a zero product cannot overflow anyway.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// The error is plain text, and parse_and_validate_manifest wraps it into a manifest error with the
// "json: " prefix.
std::expected<nlohmann::json, std::string> parse_trust_json(std::string_view bytes) {
  // Nesting is counted before the parser sees the text, with serde's limit.
  if (core::json_nests_deeper_than(bytes, kMaxDepth)) return std::unexpected(std::string(core::kJsonTooDeep));
  return quorvel_platform::parse_json_strict(bytes);
}

std::string utf8_error_text(std::string_view bytes) {
  // The index of the first byte that does not start a valid sequence.
  size_t i = 0;
  while (i < bytes.size()) {
    // The lead byte gives the expected length of the sequence. 0x80 to 0xC1 and 0xF5 upwards
    // cannot start one, so the scan stops there: for the bytes 'a', 'b', 0xFF the reported index
    // is 2.
    size_t n = 1;
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else if (b >= 0x80) break;
    // A sequence cut off by the end of the text, or one with wrong following bytes, is reported at
    // its lead byte. The length test must come first, because substr would quietly shorten the
    // piece.
    if (i + n > bytes.size() || !core::is_valid_utf8(bytes.substr(i, n))) break;
    i += n;
  }
  return "invalid utf-8 sequence from index " + std::to_string(i);
}

AttestResult<std::string> http_get_bytes(const AttestContext& ctx, const std::string& url) {
  return http_get_ok(url, {{"Accept", "application/json, text/plain, */*"}}, ctx.roots_pem);
}

std::string signature_url_for(std::string_view url) {
  static constexpr std::string_view kName = "manifest.json";
  std::string out(url);
  if (url.ends_with(kName)) {
    out.replace(out.find(kName), kName.size(), "manifest.sig");
    return out;
  }
  // A document with another name keeps it and gains a suffix, so "edge.json" is paired with
  // "edge.json.sig".
  return out + ".sig";
}

AttestResult<Ed25519Key> verifying_key_from_hex(std::string_view hex) {
  auto bytes = core::hex_decode(core::trim_unicode(hex));
  if (!bytes) return std::unexpected(AttestError::manifest(bytes.error()));
  // An Ed25519 public key is 32 bytes, that is 64 hex digits once surrounding whitespace is
  // trimmed.
  if (bytes->size() != 32) return std::unexpected(AttestError::manifest("public key must be 32 bytes"));
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes->data(), bytes->size());
  if (!k) return std::unexpected(AttestError::manifest(ossl::last_error("invalid Ed25519 public key")));
  return Ed25519Key(k);
}

// The document is verified byte for byte as passed in, so callers must not reformat it or change
// its line endings beforehand.
AttestResult<void> verify_manifest_signature(EVP_PKEY* key, std::string_view document, std::string_view signature_text) {
  std::string compact;
  // Spaces and line breaks inside the hex are dropped as well, which lets a signature file wrap
  // its 128 digits over several lines.
  for (char c : core::trim_unicode(signature_text))
    if (c != ' ' && c != '\r' && c != '\n') compact.push_back(c);
  auto sig = core::hex_decode(compact);
  if (!sig) return std::unexpected(AttestError::manifest("sig hex: " + sig.error()));
  if (sig->size() != 64) return std::unexpected(AttestError::manifest("signature must be 64 bytes"));
  if (!ed25519_verify(key, document, *sig)) return std::unexpected(AttestError::manifest("Ed25519 signature invalid"));
  return {};
}

bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature) {
  if (!key || signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, ossl::MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so the digest argument has to be null, and the check is
  // done by the one-shot EVP_DigestVerify instead of update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch may leave entries in OpenSSL's error queue. They are cleared so that a later
  // ossl::last_error does not report them for an unrelated failure.
  ERR_clear_error();
  // Only 1 means a valid signature. OpenSSL uses 0 for a mismatch and may return negative values
  // for other errors, so a plain truth test would accept those.
  return ok == 1;
}

// Does not look at the signature or the key id; verify_signed_manifest_bytes handles both around
// this call.
AttestResult<QuorvelEdgeManifest> parse_and_validate_manifest(const AttestContext& ctx, std::string_view bytes) {
  auto j = parse_trust_json(bytes);
  if (!j) return std::unexpected(AttestError::manifest("json: " + j.error()));
  auto m = read_manifest(*j);
  if (!m) return std::unexpected(m.error());
  if (m->schema != kEdgeManifestSchema) return std::unexpected(AttestError::manifest("unsupported schema " + m->schema));
  auto not_after = parse_rfc3339_secs(m->not_after);
  if (!not_after) return std::unexpected(not_after.error());
  const int64_t now = ctx.now();
  // The sign is tested before the cast because a negative time would turn into a huge unsigned
  // number and make the manifest look expired. The second named by not_after itself still counts
  // as valid.
  if (now >= 0 && static_cast<uint64_t>(now) > *not_after)
    return std::unexpected(AttestError::manifest("manifest expired at " + m->not_after));
  if (!m->policy.require_runtime_policy_pin)
    return std::unexpected(AttestError::manifest("policy.require_runtime_policy_pin must be true"));
  for (const auto& region : m->regions) {
    // Only active releases are held to this rule. A retired release without a policy_hash does not
    // stop the manifest from loading, but find_matching_releases will not match it.
    for (const auto& rel : region.active) {
      const std::string where = "active release " + rel.build_version + " in region " + region.region + ": ";
      if (!rel.policy_hash)
        return std::unexpected(AttestError::manifest(where + "policy_hash required by manifest policy"));
      if (!is_lower_hex64(*rel.policy_hash))
        return std::unexpected(AttestError::manifest(where + "policy_hash must be 64 lowercase hexadecimal characters"));
    }
  }
  return m;
}

AttestResult<VerifiedManifest> verify_signed_manifest_bytes(const AttestContext& ctx, std::string_view bytes,
                                                            std::string_view signature_text) {
  auto key = verifying_key_from_hex(ctx.deployment.publishing_key_hex);
  if (!key) return std::unexpected(key.error());
  // Nothing of a document is read before its signature holds.
  if (auto s = verify_manifest_signature(key->get(), bytes, signature_text); !s) return std::unexpected(s.error());
  auto m = parse_and_validate_manifest(ctx, bytes);
  if (!m) return std::unexpected(m.error());
  if (m->key_id != kEdgeManifestKeyId)
    return std::unexpected(
        AttestError::manifest("unexpected key_id " + m->key_id + " (pinned " + std::string(kEdgeManifestKeyId) + ")"));
  VerifiedManifest v;
  // The key id is copied before the next line moves the manifest out of m; swapping the two would
  // read a moved-from string.
  v.key_id = m->key_id;
  v.manifest = std::move(*m);
  // The exact signed bytes are kept next to the parsed form, since JSON written out again from the
  // structs need not match the signature.
  v.bytes = std::string(bytes);
  return v;
}

// Takes two requests, the document first and then its signature. A failure of either ends the call
// before any verification.
AttestResult<VerifiedManifest> fetch_signed_manifest(const AttestContext& ctx, const std::string& url) {
  auto body = http_get_bytes(ctx, url);
  if (!body) return std::unexpected(body.error());
  auto sig = http_get_bytes(ctx, signature_url_for(url));
  if (!sig) return std::unexpected(sig.error());
  if (!core::is_valid_utf8(*sig)) return std::unexpected(AttestError::manifest("sig utf8: " + utf8_error_text(*sig)));
  return verify_signed_manifest_bytes(ctx, *body, *sig);
}

AttestResult<std::string> read_local_file(const std::string& path) {
  // Binary mode keeps line endings as they are on disk; a translated byte would break the
  // signature over the file.
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(AttestError::io(core::last_os_error_text()));
  std::string out{std::istreambuf_iterator<char>(f), {}};
  if (f.bad()) return std::unexpected(AttestError::io(core::last_os_error_text()));
  return out;
}

AttestResult<SignedFiles> read_signed_files(const std::string& body_path, const std::string& signature_path) {
  auto body = read_local_file(body_path);
  if (!body) return std::unexpected(body.error());
  auto sig = read_local_file(signature_path);
  if (!sig) return std::unexpected(sig.error());
  if (!core::is_valid_utf8(*sig)) return std::unexpected(AttestError::io("stream did not contain valid UTF-8"));
  return SignedFiles{std::move(*body), std::move(*sig)};
}

AttestResult<std::string> http_get_ok(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view roots_pem, bool https_only) {
  HttpClientOptions o;
  o.roots_pem = roots_pem;
  // HTTP error statuses are to come back as ordinary responses, so that the range check below can
  // name the status in its message.
  o.status_400_is_error = false;
  o.https_only = https_only;
  auto r = http_get(url, headers, o);
  if (!r) {
    // A failure while reading the body is reported by its own message alone; other failures get
    // the method and URL in front.
    if (r.error().kind == HttpFailure::Kind::Body) return std::unexpected(AttestError::http(r.error().message));
    return std::unexpected(AttestError::http("GET " + url + ": " + r.error().message));
  }
  if (r->status < 200 || r->status > 299)
    return std::unexpected(AttestError::http("GET " + url + ": HTTP " + std::to_string(r->status)));
  return std::move(r->body);
}

AttestResult<VerifiedManifest> load_signed_manifest_files(const AttestContext& ctx, const std::string& manifest_path,
                                                          const std::string& signature_path) {
  auto files = read_signed_files(manifest_path, signature_path);
  if (!files) return std::unexpected(files.error());
  return verify_signed_manifest_bytes(ctx, files->body, files->signature);
}

// Turns UTC text such as "2024-03-01T00:00:00Z" into seconds since 1970. Numeric offsets like
// "+02:00" are refused because the text must end in "Z".
AttestResult<uint64_t> parse_rfc3339_secs(std::string_view text) {
  std::string_view t = core::trim_unicode(text);
  if (!t.ends_with('Z') || t.find('T') == std::string_view::npos)
    return std::unexpected(AttestError::manifest("bad timestamp " + std::string(t)));
  t.remove_suffix(1);
  size_t tpos = t.find('T');
  auto date = split(t.substr(0, tpos), '-');
  std::string_view time = t.substr(tpos + 1);
  // Fractions of a second are cut off, not rounded: "12:00:00.999" counts as 12:00:00.
  if (auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  auto clock = split(time, ':');

  auto year = parse_decimal<int64_t>(date[0]);
  if (!year) return std::unexpected(AttestError::manifest("bad year"));
  // The size tests keep a short date like "2024-03" from indexing past the pieces; it ends in "bad
  // day" instead.
  auto month = date.size() > 1 ? parse_decimal<uint32_t>(date[1]) : std::nullopt;
  if (!month) return std::unexpected(AttestError::manifest("bad month"));
  auto day = date.size() > 2 ? parse_decimal<uint32_t>(date[2]) : std::nullopt;
  if (!day) return std::unexpected(AttestError::manifest("bad day"));
  auto hour = parse_decimal<uint32_t>(clock[0]);
  if (!hour) return std::unexpected(AttestError::manifest("bad hour"));
  auto minute = clock.size() > 1 ? parse_decimal<uint32_t>(clock[1]) : std::nullopt;
  if (!minute) return std::unexpected(AttestError::manifest("bad minute"));
  auto second = clock.size() > 2 ? parse_decimal<uint32_t>(clock[2]) : std::nullopt;
  if (!second) return std::unexpected(AttestError::manifest("bad second"));

  // Days from the civil date (proleptic Gregorian, years starting in March).
  const __int128 m = *month, d = *day;
  // January and February count as months 10 and 11 of the previous year, which puts the leap day
  // at the very end of a year, where it shifts no other month.
  const __int128 y = static_cast<__int128>(*year) - (m <= 2 ? 1 : 0);
  const __int128 era = floor_div(y, 400);
  const __int128 yoe = y - era * 400;
  const __int128 mp = m <= 2 ? m + 9 : m - 3;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May.
  const __int128 doy = (153 * mp + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01.
  // For 2024-03-01, era is 5, yoe 24 and doe 8766, so days is 730485 + 8766 - 719468 = 19783.
  const __int128 days = era * 146097 + doe - 719468;
  const __int128 secs = days * 86400 + static_cast<__int128>(*hour) * 3600 + static_cast<__int128>(*minute) * 60 + *second;
  if (secs < 0) return std::unexpected(AttestError::manifest("timestamp before epoch"));
  // A date too far ahead for uint64_t is clamped to the maximum, so as an expiry time it lies
  // beyond any clock value.
  if (secs > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(secs);
}

bool within_grace(uint64_t retired_at_secs, uint64_t grace_days, int64_t now) {
  // A clock before 1970 is earlier than any unsigned retirement time, and casting it would make it
  // look far in the future.
  if (now < 0) return true;
  // The last second is included: with retired_at_secs 1000 and 30 days the limit is 2593000, which
  // passes, while 2593001 does not. Saturation turns a huge grace_days into a limit that is not
  // reached instead of a wrapped, early one.
  return sat_add(retired_at_secs, sat_mul(grace_days, 86400)) >= static_cast<uint64_t>(now);
}

// The returned pointers refer to elements of manifest, which must outlive them and keep its
// release lists unchanged. On success the vector holds at least one entry, since no match is an
// error.
AttestResult<std::vector<const EdgeRelease*>> find_matching_releases(
    const AttestContext& ctx, const QuorvelEdgeManifest& manifest, std::string_view hostname,
    std::string_view build_version, std::string_view code_hash, const Measurement& measurement,
    QuoteFormat quote_format, const std::optional<std::string>& policy_hash) {
  const std::string host = ascii_lower(hostname);
  const ManifestRegion* region = nullptr;
  for (const auto& r : manifest.regions) {
    for (const auto& h : r.hostnames)
      if (ascii_iequals(h, host)) {
        // The first region that lists the host wins; later regions with the same host are not
        // searched.
        region = &r;
        break;
      }
    if (region) break;
  }
  if (!region) return std::unexpected(AttestError::policy("hostname " + std::string(hostname) + " not in manifest"));

  const std::string_view format = quote_format_name(quote_format);
  const int64_t now = ctx.now();
  std::vector<const EdgeRelease*> out;
  // Active releases are visited first, so they come before retired ones in the result.
  for (const auto* list : {&region->active, &region->retired}) {
    for (const auto& rel : *list) {
      // The build version must match exactly, case included, unlike the hashes below.
      if (rel.build_version != build_version) continue;
      if (!ascii_iequals(rel.code_hash, code_hash)) continue;
      if (!measurement_equal(rel.measurement, measurement)) continue;
      bool format_ok = false;
      for (const auto& f : rel.quote_formats) format_ok = format_ok || f == format;
      if (!format_ok) continue;
      // A policy hash missing on either side counts as no match, even when both are missing.
      if (!rel.policy_hash || !policy_hash || !ascii_iequals(*rel.policy_hash, *policy_hash)) continue;
      // The grace period depends on this date, not on the list, so an entry under active that
      // carries one is held to it too.
      if (rel.retired_at) {
        auto at = parse_rfc3339_secs(*rel.retired_at);
        // The date is parsed only once everything else has matched. A bad date in a matching
        // release therefore fails the whole lookup, while one in a release already passed over
        // goes unnoticed.
        if (!at) return std::unexpected(at.error());
        if (!within_grace(*at, manifest.retired_grace_period_days, now)) continue;
      }
      out.push_back(&rel);
    }
  }
  if (out.empty())
    return std::unexpected(
        AttestError::policy("edge measurement/build/code_hash/policy_hash not on allowlist for this hostname"));
  return out;
}

}  // namespace velmora::quorvel_attest
