/*
 * Turns an edge's JSON answer into records and checks that its quote was made for this nonce and
 * this identity. Text passes the strict parser, then the nested record readers, which stop at the
 * first bad field. The check takes 64 bytes out of the quote at an offset set by the format,
 * rebuilds the same 64 bytes from the client's nonce and the claimed identity, and compares the
 * two. Rebuilding runs in a fixed order: canonicalise the identity, pack it into the preimage,
 * hash that. Inner steps return plain text or ChallengeBindError, and the outermost check turns
 * both into PlatformError.
 */
#include "velmora/quorvel-platform/challenge.hpp"

#include <openssl/sha.h>

#include "velmora/core/base64.hpp"
#include "velmora/core/byte_cursor.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_errors.hpp"
#include "velmora/core/json_read.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-platform/json_read.hpp"

namespace velmora::quorvel_platform {

namespace {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Hashes the characters as raw bytes, with no terminator and no change of encoding, so two texts
// hash alike only when they are byte for byte equal.
std::array<uint8_t, 32> sha256(std::string_view s) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A record given as an object or as an array of all its values in declared order.
std::expected<Json, std::string> as_object(const Json& j, std::initializer_list<std::string_view> fields,
                                           std::string_view description) {
  // The order of `fields` is what gives array elements their names, so it must follow the declared
  // order of the record. After this step the callers read by key and need not know which form
  // arrived.
  return core::record_as_object(j, fields, fields.size(), description, description, description);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

std::string_view quote_format_name(QuoteFormat f) {
  switch (f) {
    case QuoteFormat::SgxDcapEcdsa: return "sgx_dcap_ecdsa";
    case QuoteFormat::SgxReport: return "sgx_report";
    case QuoteFormat::SnpReport: return "snp_report";
  }
  // Reached only by a value outside the three enumerators, since each of them returns from the
  // switch.
  return "snp_report";
}

std::expected<QuoteFormat, std::string> parse_quote_format(std::string_view name) {
  // Searches by way of quote_format_name so that the spellings live in one place. A new format has
  // to be added to this list, to that switch and to the error text below.
  for (auto f : {QuoteFormat::SgxDcapEcdsa, QuoteFormat::SgxReport, QuoteFormat::SnpReport})
    if (quote_format_name(f) == name) return f;
  return std::unexpected("unknown variant `" + std::string(name) +
                         "`, expected one of `sgx_dcap_ecdsa`, `sgx_report`, `snp_report`");
}

// Both factories fill only the fields of their own kind and leave the others empty, so the
// defaulted operator== compares no leftovers from the other kind.
Measurement Measurement::mrenclave(std::string value) {
  Measurement m;
  m.kind = Kind::Mrenclave;
  m.value = std::move(value);
  return m;
}

Measurement Measurement::launch(std::string launch_digest, std::string image_digest) {
  Measurement m;
  m.kind = Kind::LaunchDigest;
  m.launch_digest = std::move(launch_digest);
  m.image_digest = std::move(image_digest);
  return m;
}

std::string_view Measurement::kind_name() const { return kind == Kind::Mrenclave ? "mrenclave" : "launch_digest"; }

std::expected<Measurement, std::string> Measurement::from_json(const Json& j) {
  // Unlike the two records that contain or surround it, a measurement has no array form, because
  // "kind" must be known before the other keys can be chosen.
  if (!j.is_object()) return std::unexpected(core::invalid_type(j, "internally tagged enum Measurement"));
  auto kind = read_string_field(j, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "mrenclave") {
    auto v = read_string_field(j, "value");
    if (!v) return std::unexpected(v.error());
    return mrenclave(std::move(*v));
  }
  if (*kind == "launch_digest") {
    auto l = read_string_field(j, "launch_digest");
    if (!l) return std::unexpected(l.error());
    auto i = read_string_field(j, "image_digest");
    if (!i) return std::unexpected(i.error());
    return launch(std::move(*l), std::move(*i));
  }
  return std::unexpected("unknown variant `" + *kind + "`, expected `mrenclave` or `launch_digest`");
}

nlohmann::ordered_json Measurement::to_json() const {
  // ordered_json keeps insertion order, which puts "kind" first. Plain nlohmann::json sorts its
  // keys and would write "image_digest" before "kind".
  nlohmann::ordered_json j;
  j["kind"] = std::string(kind_name());
  if (kind == Kind::Mrenclave) {
    j["value"] = value;
  } else {
    j["launch_digest"] = launch_digest;
    j["image_digest"] = image_digest;
  }
  return j;
}

// Reads every field before filling `id`, and the order of the reads decides which error is
// reported: with both code_hash and measurement absent, the text names code_hash.
std::expected<EdgeIdentity, std::string> EdgeIdentity::from_json(const Json& raw) {
  auto obj = as_object(raw,
                       {"build_version", "code_hash", "measurement", "tls_cert_spki_sha256", "policy_hash"},
                       "struct EdgeIdentity with 5 elements");
  if (!obj) return std::unexpected(obj.error());
  const Json& j = *obj;
  EdgeIdentity id;
  auto bv = read_string_field(j, "build_version");
  if (!bv) return std::unexpected(bv.error());
  auto ch = read_string_field(j, "code_hash");
  if (!ch) return std::unexpected(ch.error());
  // operator[] on a const Json has no defined result for an absent key, so presence is tested
  // before the lookup in the next step.
  if (!j.contains("measurement")) return std::unexpected(core::missing_field("measurement"));
  auto m = Measurement::from_json(j["measurement"]);
  if (!m) return std::unexpected(m.error());
  auto tls = read_string_field(j, "tls_cert_spki_sha256");
  if (!tls) return std::unexpected(tls.error());
  auto ph = read_optional_string_field(j, "policy_hash");
  if (!ph) return std::unexpected(ph.error());
  id.build_version = std::move(*bv);
  id.code_hash = std::move(*ch);
  id.measurement = std::move(*m);
  id.tls_cert_spki_sha256 = std::move(*tls);
  id.policy_hash = std::move(*ph);
  return id;
}

std::expected<AttestationChallengeResponse, std::string> AttestationChallengeResponse::from_json(const Json& raw) {
  auto obj = as_object(raw,
                       {"schema_version", "report_data_version", "edge", "challenge_nonce_b64", "quote_format",
                        "quote_b64"},
                       "struct AttestationChallengeResponse with 6 elements");
  if (!obj) return std::unexpected(obj.error());
  const Json& j = *obj;
  AttestationChallengeResponse r;
  auto sv = read_u32_field(j, "schema_version");
  if (!sv) return std::unexpected(sv.error());
  auto rdv = read_u32_field(j, "report_data_version");
  if (!rdv) return std::unexpected(rdv.error());
  // Same guard as for "measurement": the const lookup below needs the key to exist.
  if (!j.contains("edge")) return std::unexpected(core::missing_field("edge"));
  auto edge = EdgeIdentity::from_json(j["edge"]);
  if (!edge) return std::unexpected(edge.error());
  auto nonce = read_string_field(j, "challenge_nonce_b64");
  if (!nonce) return std::unexpected(nonce.error());
  // Read in two steps so that a missing or non-text value gets the field reader's message, and an
  // unknown name gets the list of accepted formats.
  auto qf_text = read_string_field(j, "quote_format");
  if (!qf_text) return std::unexpected(qf_text.error());
  auto qf = parse_quote_format(*qf_text);
  if (!qf) return std::unexpected(qf.error());
  auto quote = read_string_field(j, "quote_b64");
  if (!quote) return std::unexpected(quote.error());
  r.schema_version = *sv;
  r.report_data_version = *rdv;
  r.edge = std::move(*edge);
  r.challenge_nonce_b64 = std::move(*nonce);
  r.quote_format = *qf;
  r.quote_b64 = std::move(*quote);
  return r;
}

std::expected<AttestationChallengeResponse, std::string> AttestationChallengeResponse::parse(std::string_view text) {
  // Duplicate keys have to be caught while parsing, because a Json object holds each key once and
  // from_json could no longer see the repetition.
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  return from_json(*j);
}

std::string challenge_request_body(std::span<const uint8_t> nonce) {
  Json j = Json::object();
  // 32 bytes are 256 bits, which at 6 bits a character gives 43 characters without padding.
  j["nonce_b64"] = core::base64url_encode(nonce);
  return j.dump();
}

// ---- Errors --------------------------------------------------------------------------------

std::string ChallengeBindError::display() const {
  switch (kind) {
    case Kind::NonceLength:
      return "nonce must be exactly " + std::to_string(kNonceLen) + " bytes, got " + std::to_string(nonce_len);
    case Kind::InvalidHexField: return "invalid hex field " + label + ": " + reason;
    case Kind::HexFieldNot32Bytes: return "hex field " + label + " must decode to 32 bytes";
  }
  return {};
}

// ---- Binding -------------------------------------------------------------------------------

std::string canonicalize_digest_field(std::string_view text) {
  std::string_view t = core::trim_unicode(text);
  bool hex64 = t.size() == 64;
  for (char c : t) hex64 = hex64 && core::is_hex_digit(c);
  if (hex64) return core::ascii_lower(t);
  return core::hex_encode(sha256(t));
}

std::expected<EdgeIdentity, ChallengeBindError> canonicalize_edge_identity(const EdgeIdentity& id) {
  EdgeIdentity c = id;
  c.code_hash = canonicalize_digest_field(id.code_hash);
  // Tested on the original text, because canonicalize_digest_field turns a blank into a
  // well-formed hash and later steps could not tell that the key digest was absent.
  if (core::trim_unicode(id.tls_cert_spki_sha256).empty())
    return std::unexpected(ChallengeBindError{ChallengeBindError::Kind::InvalidHexField, 0, "tls_cert_spki_sha256", "empty"});
  c.tls_cert_spki_sha256 = canonicalize_digest_field(id.tls_cert_spki_sha256);
  // Only the fields of the active kind are rewritten. Those of the other kind are copied as they
  // came, and build_preimage_v1 does not read them.
  if (id.measurement.kind == Measurement::Kind::Mrenclave) {
    c.measurement.value = canonicalize_digest_field(id.measurement.value);
  } else {
    c.measurement.launch_digest = canonicalize_digest_field(id.measurement.launch_digest);
    c.measurement.image_digest = canonicalize_digest_field(id.measurement.image_digest);
  }
  // Canonicalised for callers that use the returned copy; the preimage leaves policy_hash out, so
  // its value has no effect on the report data.
  if (id.policy_hash) c.policy_hash = canonicalize_digest_field(*id.policy_hash);
  return c;
}

std::expected<std::array<uint8_t, 32>, ChallengeBindError> decode_hex32(std::string_view text, std::string_view label) {
  auto t = core::trim_unicode(text);
  // Handled before decoding so that a blank field is reported as "empty" and not as a field of the
  // wrong length.
  if (t.empty())
    return std::unexpected(ChallengeBindError{ChallengeBindError::Kind::InvalidHexField, 0, std::string(label), "empty"});
  auto bytes = core::hex_decode(t);
  if (!bytes)
    return std::unexpected(
        ChallengeBindError{ChallengeBindError::Kind::InvalidHexField, 0, std::string(label), bytes.error()});
  if (bytes->size() != 32)
    return std::unexpected(ChallengeBindError{ChallengeBindError::Kind::HexFieldNot32Bytes, 0, std::string(label), {}});
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Packs the tag, nonce, TLS key digest, build version hash, code hash, kind byte and measurement,
// in that order. Apart from the tag and the kind byte each part is 32 bytes: 28 + 5 * 32 + 1 =
// 189, and a second measurement digest makes 221. Any change to order or width changes the hash
// and breaks agreement with edges that use v1. When called through build_report_data_v1 the
// digests are already canonical, so the nonce length is the one check here that can still fail.
std::expected<Bytes, ChallengeBindError> build_preimage_v1(std::span<const uint8_t> nonce, const EdgeIdentity& id) {
  if (nonce.size() != kNonceLen)
    return std::unexpected(ChallengeBindError{ChallengeBindError::Kind::NonceLength, nonce.size(), {}, {}});
  auto tls = decode_hex32(id.tls_cert_spki_sha256, "tls_cert_spki_sha256");
  if (!tls) return std::unexpected(tls.error());
  auto code = decode_hex32(id.code_hash, "code_hash");
  if (!code) return std::unexpected(code.error());
  // m2 is filled and appended only for a launch digest; for the other kind it is left out
  // altogether, not written as zeros.
  std::array<uint8_t, 32> m1{}, m2{};
  const bool launch = id.measurement.kind == Measurement::Kind::LaunchDigest;
  if (!launch) {
    auto v = decode_hex32(id.measurement.value, "measurement.value");
    if (!v) return std::unexpected(v.error());
    m1 = *v;
  } else {
    auto l = decode_hex32(id.measurement.launch_digest, "measurement.launch_digest");
    if (!l) return std::unexpected(l.error());
    auto i = decode_hex32(id.measurement.image_digest, "measurement.image_digest");
    if (!i) return std::unexpected(i.error());
    m1 = *l;
    m2 = *i;
  }
  Bytes out;
  out.reserve(kPreimageLaunchDigestLen);
  out.insert(out.end(), kChallengeDomainTag.begin(), kChallengeDomainTag.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), tls->begin(), tls->end());
  // The version text has no fixed length, so its hash goes in to keep every later part at a fixed
  // offset. It is neither trimmed nor lowered: "1.0" and "1.0 " give different report data.
  auto bv = sha256(id.build_version);
  out.insert(out.end(), bv.begin(), bv.end());
  out.insert(out.end(), code->begin(), code->end());
  // Marks which kind of measurement follows, so the two layouts differ in this byte as well as in
  // length.
  out.push_back(launch ? 2 : 1);
  out.insert(out.end(), m1.begin(), m1.end());
  if (launch) out.insert(out.end(), m2.begin(), m2.end());
  return out;
}

std::expected<std::array<uint8_t, 64>, ChallengeBindError> build_report_data_v1(std::span<const uint8_t> nonce,
                                                                                 const EdgeIdentity& id) {
  auto canonical = canonicalize_edge_identity(id);
  if (!canonical) return std::unexpected(canonical.error());
  auto pre = build_preimage_v1(nonce, *canonical);
  if (!pre) return std::unexpected(pre.error());
  // Zero-initialised, and the copy below fills only bytes 0 to 31, which leaves the 32 trailing
  // zeros that the binding requires.
  std::array<uint8_t, 64> out{};
  auto d = sha256(*pre);
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::expected<bool, ChallengeBindError> report_data_matches_v1(std::span<const uint8_t> nonce, const EdgeIdentity& id,
                                                               std::span<const uint8_t> report_data) {
  // Built before the length test, so a bad nonce or blank key digest is returned as an error even
  // when report_data has the wrong size. A wrong size by itself is just a mismatch.
  auto expected = build_report_data_v1(nonce, id);
  if (!expected) return std::unexpected(expected.error());
  if (report_data.size() != kReportDataLen) return false;
  uint8_t diff = 0;
  // Collects the differences of all 64 bytes without leaving early, so the time taken does not
  // show where the first one lies. One differing pair, such as 0x5a and 0x5b, sets a bit in diff
  // that no later byte can clear.
  for (size_t i = 0; i < kReportDataLen; ++i) diff |= static_cast<uint8_t>((*expected)[i] ^ report_data[i]);
  return diff == 0;
}

namespace {

std::expected<Bytes, std::string> decode_quote(std::string_view quote_b64) {
  auto bytes = core::base64_decode(core::trim_unicode(quote_b64));
  if (!bytes) return std::unexpected("quote_b64 decode: " + bytes.error());
  return std::move(*bytes);
}

// Requires b.size() >= offset + 64 and does not test it; each caller compares the size first.
std::array<uint8_t, 64> slice64(const Bytes& b, size_t offset) {
  std::array<uint8_t, 64> out{};
  std::copy(b.begin() + static_cast<ptrdiff_t>(offset), b.begin() + static_cast<ptrdiff_t>(offset + 64), out.begin());
  return out;
}

}  // namespace

std::expected<std::array<uint8_t, 64>, std::string> snp_report_reportdata(std::string_view quote_b64) {
  auto b = decode_quote(quote_b64);
  if (!b) return std::unexpected(b.error());
  // 144 is the offset 80 plus the 64 bytes to copy, the least that slice64 needs. Longer input is
  // accepted and the rest ignored.
  if (b->size() < 144) return std::unexpected("SNP report too short: " + std::to_string(b->size()) + " bytes");
  return slice64(*b, 80);
}

std::expected<std::array<uint8_t, 64>, std::string> sgx_report_reportdata(std::string_view quote_b64) {
  auto b = decode_quote(quote_b64);
  if (!b) return std::unexpected(b.error());
  // 320 + 64 = 384, again the smallest size that holds the whole slice.
  if (b->size() < 384) return std::unexpected("SGX REPORT too short: " + std::to_string(b->size()) + " bytes");
  return slice64(*b, 320);
}

std::expected<std::array<uint8_t, 64>, std::string> sgx_dcap_quote_reportdata(std::string_view quote_b64) {
  auto b = decode_quote(quote_b64);
  if (!b) return std::unexpected(b.error());
  // Protects the two-byte version read. The full length is tested only after the version, so a
  // short quote of another version is reported as unsupported and not as too short.
  if (b->size() < 2) return std::unexpected(std::string("DCAP quote too short"));
  // Little-endian: bytes 03 00 give 3 and pass, while 04 00 give 4 and are refused, since the
  // offset below is used for version 3 only.
  unsigned version = core::le16(*b, 0);
  if (version != 3)
    return std::unexpected("unsupported DCAP quote version " + std::to_string(version) + " (want 3)");
  // 368 + 64 = 432, the end of the slice taken below.
  if (b->size() < 432)
    return std::unexpected("DCAP quote too short for report_data: " + std::to_string(b->size()) + " bytes");
  return slice64(*b, 368);
}

std::expected<void, PlatformError> verify_challenge_report_data(std::span<const uint8_t> client_nonce,
                                                                const AttestationChallengeResponse& r) {
  using E = PlatformError;
  // The versions come first because they settle how the remaining fields are to be read; a
  // different value stops the check before anything is decoded.
  if (r.schema_version != 1)
    return std::unexpected(E::attestation("unsupported schema_version " + std::to_string(r.schema_version)));
  if (r.report_data_version != 1)
    return std::unexpected(E::attestation("unsupported report_data_version " + std::to_string(r.report_data_version)));
  auto echo = core::base64url_decode(r.challenge_nonce_b64);
  if (!echo) return std::unexpected(E::attestation("challenge_nonce_b64: " + echo.error()));
  // The size test must stay on the left: std::equal walks the echo's length and would read past a
  // shorter client_nonce. A 16-byte nonce that is echoed correctly passes here, and is refused
  // later with "nonce must be exactly 32 bytes, got 16".
  if (echo->size() != client_nonce.size() || !std::equal(echo->begin(), echo->end(), client_nonce.begin()))
    return std::unexpected(E::attestation("challenge_nonce_b64 does not match client nonce"));
  // Starts out as a value of 64 zeros, not as an error, so each format needs a case below that
  // assigns it.
  std::expected<std::array<uint8_t, 64>, std::string> rd;
  switch (r.quote_format) {
    case QuoteFormat::SgxDcapEcdsa: rd = sgx_dcap_quote_reportdata(r.quote_b64); break;
    case QuoteFormat::SgxReport: rd = sgx_report_reportdata(r.quote_b64); break;
    case QuoteFormat::SnpReport: rd = snp_report_reportdata(r.quote_b64); break;
  }
  if (!rd) return std::unexpected(E::attestation(rd.error()));
  // An error here means the binding could not be computed, for instance from a blank key digest;
  // false means it was computed and differs. Both end as an attestation failure, with different
  // reasons.
  auto matches = report_data_matches_v1(client_nonce, r.edge, *rd);
  if (!matches) return std::unexpected(E::from(matches.error()));
  if (!*matches) return std::unexpected(E::attestation("report_data does not match recomputed binding"));
  return {};
}

}  // namespace velmora::quorvel_platform
