/*
 * Checks an Intel SGX DCAP quote against signed collateral, and can first download that collateral
 * from Intel's provisioning certification service. verify_sgx_dcap_quote decodes the base64 text,
 * reads the PCK certificate embedded in the quote to learn which documents to request, gathers
 * them in an SgxCollateral and passes both to verify_quote_with_collateral_at. There dcap_verify
 * works from the root certificate inwards: PCK chain, signed collateral, quoting enclave report,
 * attestation key, enclave report, then a TCB status. The signed JSON documents are carried as
 * exact text from download to signature check, because re-serialising them would change the signed
 * bytes.
 */
#include "velmora/quorvel-attest/sgx.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "der.hpp"
#include "ossl.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/byte_cursor.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/web_roots.hpp"
#include "velmora/quorvel-attest/http.hpp"
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::quorvel_attest {

namespace {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// ---- Quote layout (version 3) ---------------------------------------------------------------

constexpr size_t kHeaderLen = 48;
// The enclave's report and the quoting enclave's report have the same size and layout, so one set
// of offsets serves both.
constexpr size_t kReportBodyLen = 384;
constexpr size_t kSignedLen = kHeaderLen + kReportBodyLen;  // 432
constexpr uint8_t kIntelQeVendorId[16] = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                          0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};

// Offsets inside a report body (the enclave's and the quoting enclave's).
constexpr size_t kMiscSelect = 16, kAttributes = 48, kMrEnclave = 64, kMrSigner = 128, kIsvProdId = 256,
                 kIsvSvn = 258, kReportData = 320;

using core::le16;
using core::le32;

// Views into the buffer given to parse_quote. Nothing is copied, so that buffer must outlive the
// Quote and anything taken from it.
struct Quote {
  Span signed_part;   // header and enclave report body
  Span report_body;   // the enclave's report body
  Span isv_signature;
  Span attestation_key;
  Span qe_report;
  Span qe_signature;
  Span qe_auth;
  uint16_t cert_type = 0;
  Span cert_data;
};

// Splits a quote into its parts without checking any signature. The fixed part is 432 bytes,
// followed by a 4-byte little-endian length and exactly that many bytes of signature data. Success
// guarantees the fixed sizes that later code relies on when it slices reports, keys and signatures
// without further bounds checks.
std::expected<Quote, std::string> parse_quote(Span b) {
  // The extra 4 bytes are the length field at offset 432, so the smallest input that gets past
  // here is 436 bytes. The fixed-offset reads below depend on this check coming first.
  if (b.size() < kSignedLen + 4) return std::unexpected("quote too short: " + std::to_string(b.size()) + " bytes");
  uint16_t version = le16(b, 0);
  if (version != 3) return std::unexpected("unsupported quote version " + std::to_string(version));
  uint16_t key_type = le16(b, 2);
  if (key_type != 2) return std::unexpected("unsupported attestation key type " + std::to_string(key_type));
  if (std::memcmp(b.data() + 12, kIntelQeVendorId, 16) != 0) return std::unexpected(std::string("unknown QE vendor"));
  Quote q;
  q.signed_part = b.first(kSignedLen);
  q.report_body = b.subspan(kHeaderLen, kReportBodyLen);
  size_t sig_len = le32(b, kSignedLen);
  Span sig = b.subspan(kSignedLen + 4);
  // The length has to match exactly, so a buffer padded after the quote is rejected as well as a
  // short one.
  if (sig_len != sig.size()) return std::unexpected(std::string("quote signature data length does not match"));
  size_t pos = 0;
  // Hands out the next n bytes of the signature data and advances, or returns nothing and leaves
  // pos alone when fewer remain. All variable-length parts go through it, since their lengths come
  // from the quote itself.
  auto take = [&](size_t n) -> std::optional<Span> {
    if (pos + n > sig.size()) return std::nullopt;
    Span s = sig.subspan(pos, n);
    pos += n;
    return s;
  };
  // The fixed block is 64 + 64 + 384 + 64 + 2 = 578 bytes. Its last two bytes, at offset 576, give
  // the length of the authentication data that follows. With 32 bytes of that data, the 6-byte
  // certification header starts at 610 and the certification data at 616.
  auto fixed = take(64 + 64 + kReportBodyLen + 64 + 2);
  if (!fixed) return std::unexpected(std::string("quote signature data truncated"));
  q.isv_signature = fixed->subspan(0, 64);
  q.attestation_key = fixed->subspan(64, 64);
  q.qe_report = fixed->subspan(128, kReportBodyLen);
  q.qe_signature = fixed->subspan(128 + kReportBodyLen, 64);
  size_t auth_len = le16(*fixed, 128 + kReportBodyLen + 64);
  auto auth = take(auth_len);
  // The header is a 2-byte type and a 4-byte length. It is taken only if the authentication data
  // was, so the single test below covers truncation in either.
  auto cert_head = auth ? take(6) : std::nullopt;
  if (!cert_head) return std::unexpected(std::string("quote signature data truncated"));
  q.qe_auth = *auth;
  q.cert_type = le16(*cert_head, 0);
  auto cert = take(le32(*cert_head, 2));
  if (!cert) return std::unexpected(std::string("quote certification data truncated"));
  q.cert_data = *cert;
  // Inner lengths must use up the signature data completely; otherwise bytes that no check looks
  // at could ride along in an accepted quote.
  if (pos != sig.size()) return std::unexpected(std::string("quote signature data has trailing bytes"));
  return q;
}

// Reads the certificates embedded in the quote as PEM text, which is how certification data type 5
// carries them. Callers treat the first one as the PCK leaf. Nothing is validated here;
// verify_chain does that.
std::expected<std::vector<ossl::X509Ptr>, std::string> pck_chain_of(const Quote& q) {
  if (q.cert_type != 5)
    return std::unexpected("unsupported certification data type " + std::to_string(q.cert_type) + " (want 5)");
  std::string_view pem(reinterpret_cast<const char*>(q.cert_data.data()), q.cert_data.size());
  auto certs = ossl::certs_from_pem(pem);
  if (!certs) return std::unexpected("PCK chain: " + certs.error());
  return certs;
}

// ---- PCK certificate extension ----------------------------------------------------------

// DER content of 1.2.840.113741.1.13.1 and its children.
const Bytes kSgxExtOid = {0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01};

// Appends arcs to the encoded SGX extension OID. This works byte for byte because the arcs used
// here are below 128 and so encode as a single byte each: child_oid({0x02}) is the nine base bytes
// followed by 02.
Bytes child_oid(std::initializer_list<uint8_t> arcs) {
  Bytes o = kSgxExtOid;
  o.insert(o.end(), arcs);
  return o;
}

// The size test must come first, since the three-iterator std::equal would read past the end of a
// shorter b.
bool same(Span a, const Bytes& b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Pulls the FMSPC, PCE-ID and TCB numbers out of the certificate's SGX extension, and the kind of
// issuing CA out of its issuer name. The values are copied, so the result does not depend on the
// certificate's lifetime. It reads whatever certificate it is given; dcap_verify calls it only
// after the chain has been validated.
std::expected<PckFacts, std::string> pck_facts(X509* pck) {
  ASN1_OBJECT* obj = OBJ_txt2obj("1.2.840.113741.1.13.1", 1);
  int idx = X509_get_ext_by_OBJ(pck, obj, -1);
  // Freed before the result is tested, so that the early return does not leak it. The index found
  // above no longer needs the object.
  ASN1_OBJECT_free(obj);
  if (idx < 0) return std::unexpected(std::string("PCK certificate has no SGX extension"));
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(pck, idx));
  // Points into memory owned by the certificate, so the DER walk below needs pck to stay alive.
  Span ext(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
  auto bad = [](std::string what) { return std::unexpected("PCK SGX extension: " + what); };
  auto outer = der::read(ext);
  if (!outer || outer->tag != 0x30) return bad("not a SEQUENCE");
  PckFacts f;
  bool have_fmspc = false, have_pceid = false, have_tcb = false;
  // One SEQUENCE { OID, value } per entry.
  for (Span items = outer->content; !items.empty();) {
    auto item = der::read(items);
    if (!item || item->tag != 0x30) return bad("malformed entry");
    // Advancing before the entry is interpreted lets unknown OIDs fall through to the next entry
    // instead of failing the parse.
    items = item->rest;
    auto oid = der::read(item->content);
    if (!oid || oid->tag != 0x06) return bad("malformed entry");
    auto value = der::read(oid->rest);
    if (!value) return bad("malformed entry");
    if (same(oid->content, child_oid({0x04}))) {
      if (value->tag != 0x04 || value->content.size() != 6) return bad("FMSPC is not 6 bytes");
      std::copy(value->content.begin(), value->content.end(), f.fmspc.begin());
      have_fmspc = true;
    } else if (same(oid->content, child_oid({0x03}))) {
      if (value->tag != 0x04 || value->content.size() != 2) return bad("PCE-ID is not 2 bytes");
      std::copy(value->content.begin(), value->content.end(), f.pce_id.begin());
      have_pceid = true;
    } else if (same(oid->content, child_oid({0x02}))) {
      if (value->tag != 0x30) return bad("TCB is not a SEQUENCE");
      int seen = 0;
      for (Span comps = value->content; !comps.empty();) {
        auto comp = der::read(comps);
        if (!comp || comp->tag != 0x30) return bad("malformed TCB component");
        comps = comp->rest;
        auto coid = der::read(comp->content);
        if (!coid || coid->tag != 0x06) return bad("malformed TCB component");
        auto cval = der::read(coid->rest);
        if (!cval) return bad("malformed TCB component");
        // TCB components sit one arc below the TCB entry, so their OIDs are this 10-byte prefix
        // plus one byte. Component 3, for instance, ends in 02 03.
        Bytes prefix = child_oid({0x02});
        if (coid->content.size() != prefix.size() + 1 ||
            !std::equal(prefix.begin(), prefix.end(), coid->content.begin()))
          continue;
        uint8_t arc = coid->content.back();
        // Arcs 1 to 16 are the component SVNs and arc 17 is the PCE SVN. Other arcs are passed
        // over and do not count towards the 17 expected below.
        if (arc >= 1 && arc <= 17) {
          // Three content bytes are allowed for a 16-bit value because a DER INTEGER is signed:
          // 65535 is stored as 00 ff ff, the leading zero keeping it positive.
          if (cval->tag != 0x02 || cval->content.empty() || cval->content.size() > 3) return bad("TCB value is not a small INTEGER");
          uint32_t v = 0;
          for (uint8_t byte : cval->content) v = (v << 8) | byte;
          // A set top bit in the first byte means a negative INTEGER. Without this test, a lone 80
          // would be taken as 128 rather than -128.
          if (cval->content[0] & 0x80 || v > 0xffff) return bad("TCB value out of range");
          if (arc == 17) f.pce_svn = static_cast<uint16_t>(v);
          else f.tcb_components[arc - 1] = static_cast<uint16_t>(v);
          ++seen;
        }
      }
      if (seen != 17) return bad("TCB is incomplete");
      have_tcb = true;
    }
  }
  if (!have_fmspc || !have_pceid || !have_tcb) return bad("FMSPC, PCE-ID or TCB missing");
  // Which CA issued it decides which revocation list applies.
  X509_NAME* issuer = X509_get_issuer_name(pck);
  int cn = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  std::string issuer_cn;
  if (cn >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, cn));
    issuer_cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  // The result is also the value of the ca parameter in the PCK CRL request, so these strings have
  // to stay as the service spells them. An issuer without a common name leaves issuer_cn empty and
  // ends in the error branch.
  if (issuer_cn.find("Processor") != std::string::npos) f.ca = "processor";
  else if (issuer_cn.find("Platform") != std::string::npos) f.ca = "platform";
  else return std::unexpected("PCK certificate issued by an unknown CA: " + issuer_cn);
  return f;
}

// ---- Chains, CRLs and signed collateral ------------------------------------------------------

// Path validation of `chain` (leaf first) to `root` at `now`, every certificate below the root
// checked against the CRLs.
std::expected<void, std::string> verify_chain(const std::vector<ossl::X509Ptr>& chain, X509* root,
                                              std::initializer_list<X509_CRL*> crls, int64_t now) {
  // The chain must hold at least one certificate, since chain[0] is read without a test. The store
  // and context free themselves, while the untrusted stack is a raw pointer that has to be
  // released on each way out.
  std::unique_ptr<X509_STORE, ossl::StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, ossl::StoreCtxFree> ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (!store || !ctx || !untrusted) {
    sk_X509_free(untrusted);
    return std::unexpected(std::string("out of memory"));
  }
  // The root is the one trust anchor in the store. The store takes its own references to the root
  // and the CRLs, so the caller keeps ownership of what it passed in.
  X509_STORE_add_cert(store.get(), root);
  for (X509_CRL* crl : crls) X509_STORE_add_crl(store.get(), crl);
  // Intermediates go in as untrusted helpers for path building. The stack borrows the pointers,
  // which is why sk_X509_free is used below and not the variant that also frees the certificates.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  bool ok = X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Validity is judged at the caller's time and not the system clock, so a stored quote and its
    // collateral can be checked as of a chosen moment.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    // CRL_CHECK on its own covers just the leaf; CRL_CHECK_ALL extends it to the rest of the
    // chain. A certificate whose issuer has no usable CRL in the store then fails, so leaving out
    // a CRL causes a rejection rather than a skipped check.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    ok = X509_verify_cert(ctx.get()) == 1;
  }
  std::string err = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  sk_X509_free(untrusted);
  // Empties OpenSSL's per-thread error queue, so that leftovers from this verification are not
  // mistaken for the failure of a later call.
  ERR_clear_error();
  if (!ok) return std::unexpected(err);
  return {};
}

// Returns the first subject entry of the given kind, or an empty string if there is none. An
// absent name therefore compares unequal to the names check_tcb_signing_role expects.
std::string subject_entry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

// TCB info and QE identity are signed by Intel's TCB signing certificate, issued by the root
// itself: that subject, an end-entity key for signatures only. Any other certificate under
// the root (a PCK platform CA, say) holds no authority over collateral.
std::expected<void, std::string> check_tcb_signing_role(X509* signer, X509* root) {
  const bool subject = subject_entry(signer, NID_commonName) == "Intel SGX TCB Signing" &&
                       subject_entry(signer, NID_organizationName) == "Intel Corporation";
  const bool end_entity = X509_check_ca(signer) == 0;
  // OpenSSL reports all usages as allowed when the extension is absent, so its presence is tested
  // explicitly before the individual bits.
  const bool usage = (X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
                     (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0 &&
                     (X509_get_key_usage(signer) & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) == 0;
  const bool under_root = X509_check_issued(root, signer) == X509_V_OK;
  if (!subject || !end_entity || !usage || !under_root)
    return std::unexpected(std::string("signer is not Intel's TCB signing certificate"));
  return {};
}

// The issuer chain of a signed collateral document validated to the root; returns its signer,
// which must be the TCB signing certificate.
std::expected<ossl::X509Ptr, std::string> verified_signer(std::string_view chain_pem, X509* root, X509_CRL* root_crl,
                                                          int64_t now) {
  auto chain = ossl::certs_from_pem(chain_pem);
  if (!chain) return std::unexpected(chain.error());
  // Only the root CRL is supplied, which is enough for a signer issued directly by the root. A
  // signer below an intermediate would find no CRL from its own issuer and fail here.
  if (auto v = verify_chain(*chain, root, {root_crl}, now); !v) return std::unexpected(v.error());
  if (auto r = check_tcb_signing_role(chain->front().get(), root); !r) return std::unexpected(r.error());
  // Moves the leaf out of the vector, so the signer stays valid after the rest of the chain is
  // freed on return.
  return std::move(chain->front());
}

// Verifies an ECDSA P-256 signature given as 32 bytes of r followed by 32 bytes of s, not in DER
// form. The text must be the exact bytes that were signed; even a change of whitespace makes the
// check fail.
std::expected<void, std::string> check_signed_text(X509* signer, std::string_view text, Span signature) {
  if (signature.size() != 64) return std::unexpected(std::string("signature must be 64 bytes"));
  EVP_PKEY* key = X509_get0_pubkey(signer);
  auto curve = key ? ossl::ec_curve(key) : std::unexpected(std::string("no public key"));
  if (!curve || *curve != ossl::Curve::P256) return std::unexpected(std::string("signer key is not P-256"));
  Span msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return ossl::ecdsa_verify_raw(key, msg, signature.first(32), signature.subspan(32), false, ossl::Curve::P256);
}

// Reads a timestamp as Unix seconds, the unit of the caller's `now`. The parser yields
// milliseconds and the division drops the fraction, so 1999 ms becomes 1.
std::expected<int64_t, std::string> read_time(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::unexpected(std::string("missing ") + key);
  auto ms = core::parse_iso_ms(j[key].get<std::string>());
  if (!ms) return std::unexpected(std::string(key) + ": " + ms.error());
  return *ms / 1000;
}

// Reads a required hex string member, with the member's name in the error text. The decoded length
// is not checked here; callers find a wrong length when they compare.
std::expected<Bytes, std::string> read_hex(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::unexpected(std::string("missing ") + key);
  auto b = core::hex_decode(j[key].get<std::string>());
  if (!b) return std::unexpected(std::string(key) + ": " + b.error());
  return std::move(*b);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The status of the first TCB level the platform's PCK TCB meets.
std::expected<std::string, std::string> platform_tcb_status(const nlohmann::json& tcb_info, int version,
                                                            const PckFacts& pck) {
  // The first match wins, so the result depends on the order of the list, which runs from the
  // newest level to the oldest. With levels asking for PCE SVN 13 and then 11, a platform at 12
  // that meets the components takes the status of the second. Missing or mistyped members throw,
  // and dcap_verify's try block catches that.
  const auto& levels = tcb_info.at("tcbLevels");
  if (!levels.is_array()) return std::unexpected(std::string("tcbLevels is not an array"));
  for (const auto& level : levels) {
    const auto& tcb = level.at("tcb");
    bool meets = true;
    for (int i = 0; i < 16 && meets; ++i) {
      int64_t need;
      // Version 3 lists the components as an array of objects. Version 2 uses numbered members
      // counted from one, so index 0 becomes sgxtcbcomp01svn and index 15 becomes sgxtcbcomp16svn.
      if (version >= 3) {
        need = tcb.at("sgxtcbcomponents").at(static_cast<size_t>(i)).at("svn").get<int64_t>();
      } else {
        char key[32];
        std::snprintf(key, sizeof key, "sgxtcbcomp%02dsvn", i + 1);
        need = tcb.at(key).get<int64_t>();
      }
      meets = pck.tcb_components[static_cast<size_t>(i)] >= need;
    }
    // A level is met only when all 16 components and the PCE SVN reach it; one low component rules
    // it out however high the others are.
    meets = meets && pck.pce_svn >= tcb.at("pcesvn").get<int64_t>();
    if (meets) return level.at("tcbStatus").get<std::string>();
  }
  return std::unexpected(std::string("no TCB level matches the platform (TCB not supported)"));
}

// The quoting enclave's TCB status; a QE below every listed level counts as revoked.
std::string qe_tcb_status(const nlohmann::json& identity, uint16_t isv_svn) {
  // As with the platform levels, the first match decides. With levels at SVN 8 and 6, a quoting
  // enclave at 7 gets the status of the level at 6.
  for (const auto& level : identity.at("tcbLevels"))
    if (isv_svn >= level.at("tcb").at("isvsvn").get<int64_t>()) return level.at("tcbStatus").get<std::string>();
  return "Revoked";
}

// Merges the two statuses so that a stale quoting enclave can worsen the platform's result but
// never improve it. Platform UpToDate with QE OutOfDate gives OutOfDate, and ConfigurationNeeded
// with the same QE gives OutOfDateConfigurationNeeded. Platform statuses outside these cases, such
// as Revoked, pass through unchanged.
std::string converge(const std::string& platform, const std::string& qe) {
  if (qe == "Revoked") return "Revoked";
  if (qe == "OutOfDate") {
    if (platform == "UpToDate" || platform == "SWHardeningNeeded") return "OutOfDate";
    if (platform == "ConfigurationNeeded" || platform == "ConfigurationAndSWHardeningNeeded")
      return "OutOfDateConfigurationNeeded";
  }
  return platform;
}

// The mask is applied to the value alone, so expected must already have zeros wherever the mask
// does: value 0x35 under mask 0xf0 matches 0x30, not 0x35. Any difference in length counts as a
// mismatch, which also covers identity fields of the wrong size.
bool masked_equal(Span value, const Bytes& expected, const Bytes& mask) {
  if (value.size() != expected.size() || mask.size() != expected.size()) return false;
  for (size_t i = 0; i < value.size(); ++i)
    if ((value[i] & mask[i]) != expected[i]) return false;
  return true;
}

struct DcapOutcome {
  std::string tcb_status;
};

// The whole check; every failure is the text after "DCAP verify: ".
std::expected<DcapOutcome, std::string> dcap_verify(Span quote_bytes, const SgxCollateral& c, int64_t now,
                                                    std::string_view root_pem) {
  // The order of steps matters from here on: each input is authenticated before its content is
  // relied on. The PCK facts are read after the PCK chain is validated, and the collateral is
  // parsed after its signature is checked.
  auto q = parse_quote(quote_bytes);
  if (!q) return std::unexpected(q.error());
  auto root = ossl::cert_from_pem(root_pem);
  if (!root) return std::unexpected("Intel SGX root: " + root.error());

  auto root_crl = ossl::crl_from_any(c.root_ca_crl);
  if (!root_crl) return std::unexpected("root CA CRL: " + root_crl.error());
  auto pck_crl = ossl::crl_from_any(c.pck_crl);
  if (!pck_crl) return std::unexpected("PCK CRL: " + pck_crl.error());

  auto chain = pck_chain_of(*q);
  if (!chain) return std::unexpected(chain.error());
  // Both CRLs are needed: the root's covers certificates the root issued, and the PCK CRL covers
  // the leaf issued by the intermediate CA.
  if (auto v = verify_chain(*chain, root->get(), {root_crl->get(), pck_crl->get()}, now); !v)
    return std::unexpected("PCK chain: " + v.error());
  X509* pck = chain->front().get();
  auto facts = pck_facts(pck);
  if (!facts) return std::unexpected(facts.error());

  // TCB info: signed over its exact text by a signer that chains to the root.
  auto tcb_signer = verified_signer(c.tcb_info_issuer_chain, root->get(), root_crl->get(), now);
  if (!tcb_signer) return std::unexpected("TCB info issuer chain: " + tcb_signer.error());
  if (auto s = check_signed_text(tcb_signer->get(), c.tcb_info, c.tcb_info_signature); !s)
    return std::unexpected("TCB info " + s.error());
  auto tcb_info = core::parse_json_or_discarded(c.tcb_info);
  if (!tcb_info.is_object()) return std::unexpected(std::string("TCB info is not a JSON object"));

  // QE identity, likewise.
  auto qe_signer = verified_signer(c.qe_identity_issuer_chain, root->get(), root_crl->get(), now);
  if (!qe_signer) return std::unexpected("QE identity issuer chain: " + qe_signer.error());
  if (auto s = check_signed_text(qe_signer->get(), c.qe_identity, c.qe_identity_signature); !s)
    return std::unexpected("QE identity " + s.error());
  auto qe_identity = core::parse_json_or_discarded(c.qe_identity);
  if (!qe_identity.is_object()) return std::unexpected(std::string("QE identity is not a JSON object"));

  // The JSON accessors at() and get() throw on missing or mistyped members. This block turns those
  // exceptions into ordinary errors, also for platform_tcb_status and qe_tcb_status, which do not
  // catch them themselves.
  try {
    // TCB info content.
    int version = tcb_info.at("version").get<int>();
    if (version != 2 && version != 3) return std::unexpected("unsupported TCB info version " + std::to_string(version));
    if (version == 3 && tcb_info.at("id").get<std::string>() != "SGX")
      return std::unexpected(std::string("TCB info is not for SGX"));
    auto tcb_next = read_time(tcb_info, "nextUpdate");
    if (!tcb_next) return std::unexpected("TCB info " + tcb_next.error());
    // nextUpdate is exclusive: collateral is already expired in the very second it names.
    if (now >= *tcb_next) return std::unexpected(std::string("TCB info expired (nextUpdate passed)"));
    auto fmspc = read_hex(tcb_info, "fmspc");
    if (!fmspc) return std::unexpected("TCB info " + fmspc.error());
    // The four-iterator form of std::equal also fails on different lengths, so a shorter or longer
    // FMSPC in the document cannot match on a prefix. This check ties genuine TCB info to this
    // platform; without it, another platform's levels could be applied.
    if (!std::equal(fmspc->begin(), fmspc->end(), facts->fmspc.begin(), facts->fmspc.end()))
      return std::unexpected(std::string("TCB info FMSPC does not match the PCK certificate"));
    auto pce_id = read_hex(tcb_info, "pceId");
    if (!pce_id) return std::unexpected("TCB info " + pce_id.error());
    if (!std::equal(pce_id->begin(), pce_id->end(), facts->pce_id.begin(), facts->pce_id.end()))
      return std::unexpected(std::string("TCB info PCE-ID does not match the PCK certificate"));

    // QE identity content.
    if (qe_identity.contains("id") && qe_identity.at("id").get<std::string>() != "QE")
      return std::unexpected(std::string("QE identity is not for the quoting enclave"));
    auto qe_next = read_time(qe_identity, "nextUpdate");
    if (!qe_next) return std::unexpected("QE identity " + qe_next.error());
    if (now >= *qe_next) return std::unexpected(std::string("QE identity expired (nextUpdate passed)"));

    // The quoting enclave's report: signed by the PCK key, bound to the attestation key.
    if (auto s = ossl::ecdsa_verify_raw(X509_get0_pubkey(pck), q->qe_report, q->qe_signature.first(32),
                                        q->qe_signature.subspan(32), false, ossl::Curve::P256);
        !s)
      return std::unexpected("QE report " + s.error());
    // The quoting enclave vouches for the attestation key by placing SHA-256(attestation key, then
    // authentication data) in the first 32 bytes of its report data. The other 32 bytes must be
    // zero. Because the PCK key signed that report, a match extends trust from the PCK certificate
    // to the attestation key.
    Bytes bound(q->attestation_key.begin(), q->attestation_key.end());
    bound.insert(bound.end(), q->qe_auth.begin(), q->qe_auth.end());
    auto digest = ossl::sha256(bound);
    Span qe_rd = q->qe_report.subspan(kReportData, 64);
    if (!std::equal(digest.begin(), digest.end(), qe_rd.begin()) ||
        std::any_of(qe_rd.begin() + 32, qe_rd.end(), [](uint8_t b) { return b != 0; }))
      return std::unexpected(std::string("QE report data does not bind the attestation key"));

    // The quoting enclave is Intel's.
    auto misc = read_hex(qe_identity, "miscselect");
    auto misc_mask = read_hex(qe_identity, "miscselectMask");
    auto attr = read_hex(qe_identity, "attributes");
    auto attr_mask = read_hex(qe_identity, "attributesMask");
    auto mrsigner = read_hex(qe_identity, "mrsigner");
    for (auto* r : {&misc, &misc_mask, &attr, &attr_mask, &mrsigner})
      if (!*r) return std::unexpected("QE identity " + r->error());
    // miscselect is written big-endian in the identity, stored little-endian in the report.
    Bytes report_misc(q->qe_report.begin() + kMiscSelect, q->qe_report.begin() + kMiscSelect + 4);
    // Bytes 01 00 00 00 in the report become 00 00 00 01, the order in which the identity writes
    // the same number. The attributes below are compared as stored, without a reversal.
    std::reverse(report_misc.begin(), report_misc.end());
    if (!masked_equal(report_misc, *misc, *misc_mask))
      return std::unexpected(std::string("QE MISCSELECT does not match the QE identity"));
    if (!masked_equal(q->qe_report.subspan(kAttributes, 16), *attr, *attr_mask))
      return std::unexpected(std::string("QE ATTRIBUTES do not match the QE identity"));
    Span qe_signer_hash = q->qe_report.subspan(kMrSigner, 32);
    if (!std::equal(qe_signer_hash.begin(), qe_signer_hash.end(), mrsigner->begin(), mrsigner->end()))
      return std::unexpected(std::string("QE MRSIGNER does not match the QE identity"));
    if (le16(q->qe_report, kIsvProdId) != qe_identity.at("isvprodid").get<int64_t>())
      return std::unexpected(std::string("QE ISVPRODID does not match the QE identity"));
    // An old SVN is not an error at this point. The status is kept and merged with the platform's
    // at the end.
    std::string qe_status = qe_tcb_status(qe_identity, le16(q->qe_report, kIsvSvn));

    // The enclave's report, signed by the attestation key.
    auto att_key = ossl::p256_key_from_xy(q->attestation_key);
    if (!att_key) return std::unexpected(att_key.error());
    if (auto s = ossl::ecdsa_verify_raw(att_key->get(), q->signed_part, q->isv_signature.first(32),
                                        q->isv_signature.subspan(32), false, ossl::Curve::P256);
        !s)
      return std::unexpected("enclave report " + s.error());

    auto platform = platform_tcb_status(tcb_info, version, *facts);
    if (!platform) return std::unexpected(platform.error());
    return DcapOutcome{converge(*platform, qe_status)};
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed collateral: ") + e.what());
  }
}

// Current Unix time in seconds. A clock set before 1970 gives 0, the same floor that
// verify_quote_with_collateral_at puts on its time argument.
int64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

// ---- Public ------------------------------------------------------------------------------------

std::expected<SgxCollateral, std::string> SgxCollateral::from_json(const nlohmann::json& j) {
  // The error text is just the name of the offending member, and the same text stands for a
  // missing member, a non-string and undecodable hex. Reading stops at the first bad member, in
  // the order below.
  SgxCollateral c;
  auto str = [&](const char* key, std::string& out) -> bool {
    // contains() has to come first: operator[] on a const JSON object must not be used with an
    // absent key.
    if (!j.contains(key) || !j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  auto hex = [&](const char* key, Bytes& out) -> bool {
    std::string s;
    if (!str(key, s)) return false;
    auto b = core::hex_decode(s);
    if (!b) return false;
    out = std::move(*b);
    return true;
  };
  if (!str("pck_crl_issuer_chain", c.pck_crl_issuer_chain)) return std::unexpected(std::string("pck_crl_issuer_chain"));
  if (!hex("root_ca_crl", c.root_ca_crl)) return std::unexpected(std::string("root_ca_crl"));
  if (!hex("pck_crl", c.pck_crl)) return std::unexpected(std::string("pck_crl"));
  if (!str("tcb_info_issuer_chain", c.tcb_info_issuer_chain)) return std::unexpected(std::string("tcb_info_issuer_chain"));
  if (!str("tcb_info", c.tcb_info)) return std::unexpected(std::string("tcb_info"));
  if (!hex("tcb_info_signature", c.tcb_info_signature)) return std::unexpected(std::string("tcb_info_signature"));
  if (!str("qe_identity_issuer_chain", c.qe_identity_issuer_chain))
    return std::unexpected(std::string("qe_identity_issuer_chain"));
  if (!str("qe_identity", c.qe_identity)) return std::unexpected(std::string("qe_identity"));
  if (!hex("qe_identity_signature", c.qe_identity_signature)) return std::unexpected(std::string("qe_identity_signature"));
  return c;
}

// Writes the member names from_json reads, so the output can be loaded again. Binary fields become
// hex, while the signed documents are stored as strings rather than nested JSON, which keeps their
// bytes intact for the signature check.
nlohmann::json SgxCollateral::to_json() const {
  return {{"pck_crl_issuer_chain", pck_crl_issuer_chain},
          {"root_ca_crl", core::hex_encode(root_ca_crl)},
          {"pck_crl", core::hex_encode(pck_crl)},
          {"tcb_info_issuer_chain", tcb_info_issuer_chain},
          {"tcb_info", tcb_info},
          {"tcb_info_signature", core::hex_encode(tcb_info_signature)},
          {"qe_identity_issuer_chain", qe_identity_issuer_chain},
          {"qe_identity", qe_identity},
          {"qe_identity_signature", core::hex_encode(qe_identity_signature)}};
}

// Reads the platform facts from a quote that has not been verified, in order to choose which
// collateral to fetch. Neither the chain nor any signature is checked, so the result must not be
// used as proof of anything; dcap_verify derives the facts again after validating the chain.
std::expected<PckFacts, std::string> sgx_quote_pck_facts(std::span<const uint8_t> quote) {
  auto q = parse_quote(quote);
  if (!q) return std::unexpected(q.error());
  auto chain = pck_chain_of(*q);
  if (!chain) return std::unexpected(chain.error());
  return pck_facts(chain->front().get());
}

AttestResult<SgxVerifyReport> verify_quote_with_collateral_at(std::span<const uint8_t> quote,
                                                              const SgxCollateral& collateral, bool reject_debug,
                                                              int64_t now_unix, std::string_view intel_root_pem) {
  // Nothing from the report is returned until this has succeeded. It also establishes that the
  // quote is long enough for the slices taken below.
  auto outcome = dcap_verify(quote, collateral, now_unix < 0 ? 0 : now_unix, intel_root_pem);
  if (!outcome) return std::unexpected(AttestError::quote("DCAP verify: " + outcome.error()));
  // A revoked TCB is a policy error, not a quote error. Other statuses, OutOfDate among them, are
  // not rejected but returned in tcb_status, so the caller has to decide whether to accept them.
  if (lower(outcome->tcb_status).find("revoked") != std::string::npos)
    return std::unexpected(AttestError::policy("TCB revoked: " + outcome->tcb_status));
  Span body = quote.subspan(kHeaderLen, kReportBodyLen);
  SgxVerifyReport r;
  r.mrenclave = core::hex_encode(body.subspan(kMrEnclave, 32));
  r.mrsigner = core::hex_encode(body.subspan(kMrSigner, 32));
  r.report_data = core::hex_encode(body.subspan(kReportData, 64));
  r.isv_prod_id = le16(body, kIsvProdId);
  r.isv_svn = le16(body, kIsvSvn);
  // Bit 1 of the first attributes byte marks a debug enclave, so an attributes byte of 0x07 sets
  // the flag and 0x05 does not. The flag is reported even when reject_debug is off.
  r.debug = (body[kAttributes] & 0x02) != 0;
  r.tcb_status = outcome->tcb_status;
  if (reject_debug && r.debug) return std::unexpected(AttestError::policy("SGX quote indicates debug enclave"));
  return r;
}

AttestResult<SgxVerifyReport> verify_quote_with_collateral(std::span<const uint8_t> quote,
                                                           const SgxCollateral& collateral, bool reject_debug) {
  return verify_quote_with_collateral_at(quote, collateral, reject_debug, system_now(), pinned::intel_sgx_root_pem());
}

// ---- Provisioning certification service --------------------------------------------------------

PcsOptions PcsOptions::production() {
  PcsOptions o;
  o.base_url = std::string(kIntelPcsBaseUrl);
  o.roots_pem = core::web_roots_pem();
  o.proxy_from_env = true;
  o.intel_root_pem = pinned::intel_sgx_root_pem();
  o.now_unix = system_now;
  return o;
}

namespace {

// The exact text of a top-level member's value in a JSON object (so that a signature over
// those bytes can be checked).
std::expected<std::string, std::string> raw_member(std::string_view doc, std::string_view key) {
  // The lambdas below share this cursor and move it forward. They do little validation of their
  // own and rely on the whole document having passed json::accept first. For
  // {"tcbInfo":{"a":1},"signature":"00"} and key tcbInfo, the value starts at offset 11, the
  // cursor stops at 18, and the result is {"a":1}.
  size_t i = 0;
  auto ws = [&] {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
  };
  auto skip_string = [&]() -> bool {  // at the opening quote
    for (++i; i < doc.size(); ++i) {
      // Stepping over the character after a backslash keeps an escaped quote from ending the
      // string.
      if (doc[i] == '\\') ++i;
      else if (doc[i] == '"') return ++i, true;
    }
    return false;
  };
  auto skip_value = [&]() -> bool {
    if (i >= doc.size()) return false;
    if (doc[i] == '"') return skip_string();
    if (doc[i] == '{' || doc[i] == '[') {
      // One counter serves both braces and brackets, since well-formed input already guarantees
      // that they pair up. Strings are skipped whole, so a brace inside one does not affect the
      // depth.
      int depth = 0;
      while (i < doc.size()) {
        char c = doc[i];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return ++i, true;
        }
        ++i;
      }
      return false;
    }
    while (i < doc.size() && doc[i] != ',' && doc[i] != '}' && doc[i] != ']' && doc[i] != ' ' && doc[i] != '\n' &&
           doc[i] != '\r' && doc[i] != '\t')
      ++i;
    return true;
  };
  if (!nlohmann::json::accept(doc)) return std::unexpected(std::string("response is not JSON"));
  ws();
  if (i >= doc.size() || doc[i] != '{') return std::unexpected(std::string("response is not a JSON object"));
  ++i;
  for (;;) {
    ws();
    if (i >= doc.size() || doc[i] != '"') break;
    size_t kstart = i;
    if (!skip_string()) break;
    // The name is decoded as JSON before the comparison, so a key written with escapes still
    // matches. Values are never decoded, because the caller needs their original bytes.
    auto name = nlohmann::json::parse(doc.substr(kstart, i - kstart), nullptr, false);
    ws();
    if (i >= doc.size() || doc[i] != ':') break;
    ++i;
    ws();
    size_t vstart = i;
    if (!skip_value()) break;
    // The first top-level member with this name is returned. Members of the same name inside
    // nested objects are not considered, since skip_value passes over nested values whole.
    if (name.is_string() && name.get<std::string>() == key) return std::string(doc.substr(vstart, i - vstart));
    ws();
    if (i < doc.size() && doc[i] == ',') ++i;
  }
  return std::unexpected("missing field `" + std::string(key) + "`");
}

// A response body together with the certificate chain that the service sends in a header, already
// URL-decoded.
struct Fetched {
  std::string body;
  std::string issuer_chain;
};

// Fetches a document whose issuer chain arrives in a response header. The names are tried in the
// order given and the first one present is used. The list must not be empty, because the error for
// a missing header names its first entry.
std::expected<Fetched, std::string> pcs_get(const std::string& url, std::initializer_list<std::string_view> chain_headers,
                                            const PcsOptions& o) {
  HttpClientOptions http;
  http.roots_pem = o.roots_pem;
  http.proxy_from_env = o.proxy_from_env;
  auto resp = http_get(url, {}, http);
  if (!resp) return std::unexpected("GET " + url + ": " + resp.error().message);
  Fetched f;
  f.body = std::move(resp->body);
  for (auto name : chain_headers) {
    if (auto h = resp->header(name)) {
      f.issuer_chain = url_decode(*h);
      return f;
    }
  }
  return std::unexpected("GET " + url + ": missing header " + std::string(*chain_headers.begin()));
}

// Splits a signed response into the raw text of the member `key` and its decoded signature. The
// text comes from raw_member and not from the parsed JSON, since serialising the parsed value
// could reorder members or change spacing and so break the signature.
std::expected<std::pair<std::string, Bytes>, std::string> signed_document(const std::string& body, std::string_view key) {
  auto text = raw_member(body, key);
  if (!text) return std::unexpected(text.error());
  auto j = core::parse_json_or_discarded(body);
  if (!j.is_object() || !j.contains("signature") || !j["signature"].is_string())
    return std::unexpected(std::string("missing field `signature`"));
  auto sig = core::hex_decode(j["signature"].get<std::string>());
  if (!sig) return std::unexpected("signature: " + sig.error());
  return std::pair{std::move(*text), std::move(*sig)};
}

}  // namespace

// Collects the collateral for one quote in four downloads, giving up on the first failure.
// Signatures and expiry are left to verification, so a successful fetch says nothing about whether
// the documents are genuine.
std::expected<SgxCollateral, std::string> fetch_sgx_collateral(std::span<const uint8_t> quote, const PcsOptions& o) {
  auto facts = sgx_quote_pck_facts(quote);
  if (!facts) return std::unexpected(facts.error());
  std::string fmspc = core::hex_encode(facts->fmspc);
  // hex_encode's letter case is not relied on; the FMSPC is put into the request in upper case.
  for (char& c : fmspc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = o.base_url + "/sgx/certification/v4";
  SgxCollateral c;

  auto pck_crl = pcs_get(base + "/pckcrl?ca=" + facts->ca + "&encoding=der", {"SGX-PCK-CRL-Issuer-Chain"}, o);
  if (!pck_crl) return std::unexpected(pck_crl.error());
  c.pck_crl.assign(pck_crl->body.begin(), pck_crl->body.end());
  c.pck_crl_issuer_chain = std::move(pck_crl->issuer_chain);

  // Either header name is accepted for the chain, with the first preferred when both are present.
  auto tcb = pcs_get(base + "/tcb?fmspc=" + fmspc, {"TCB-Info-Issuer-Chain", "SGX-TCB-Info-Issuer-Chain"}, o);
  if (!tcb) return std::unexpected(tcb.error());
  auto tcb_doc = signed_document(tcb->body, "tcbInfo");
  if (!tcb_doc) return std::unexpected("TCB info: " + tcb_doc.error());
  c.tcb_info = std::move(tcb_doc->first);
  c.tcb_info_signature = std::move(tcb_doc->second);
  c.tcb_info_issuer_chain = std::move(tcb->issuer_chain);

  auto qe = pcs_get(base + "/qe/identity", {"SGX-Enclave-Identity-Issuer-Chain"}, o);
  if (!qe) return std::unexpected(qe.error());
  auto qe_doc = signed_document(qe->body, "enclaveIdentity");
  if (!qe_doc) return std::unexpected("QE identity: " + qe_doc.error());
  c.qe_identity = std::move(qe_doc->first);
  c.qe_identity_signature = std::move(qe_doc->second);
  c.qe_identity_issuer_chain = std::move(qe->issuer_chain);

  // The root CRL is requested directly and not through pcs_get, which would fail on a response
  // without an issuer chain header. The root certificate used for checking comes from the options
  // instead.
  HttpClientOptions http;
  http.roots_pem = o.roots_pem;
  http.proxy_from_env = o.proxy_from_env;
  const std::string root_url = base + "/rootcacrl";
  auto root = http_get(root_url, {}, http);
  if (!root) return std::unexpected("GET " + root_url + ": " + root.error().message);
  c.root_ca_crl.assign(root->body.begin(), root->body.end());
  return c;
}

// Does the whole job from base64 text to report, with network access in between. Surrounding
// whitespace is trimmed before decoding. Bad base64 and failed downloads are both quote errors,
// told apart by the prefix of their text.
AttestResult<SgxVerifyReport> verify_sgx_dcap_quote(std::string_view quote_b64, bool reject_debug, const PcsOptions& o) {
  auto quote = core::base64_decode(core::trim_unicode(quote_b64));
  if (!quote) return std::unexpected(AttestError::quote("quote_b64: " + quote.error()));
  auto collateral = fetch_sgx_collateral(*quote, o);
  if (!collateral) return std::unexpected(AttestError::quote("PCS collateral: " + collateral.error()));
  // The time is taken after the downloads, so expiry is judged at the moment of verification.
  // Unset options fall back to the system clock and the pinned Intel root, so default-constructed
  // fields do not end up as an absent clock or an empty root.
  int64_t now = o.now_unix ? o.now_unix() : system_now();
  std::string_view root = o.intel_root_pem.empty() ? pinned::intel_sgx_root_pem() : o.intel_root_pem;
  return verify_quote_with_collateral_at(*quote, *collateral, reject_debug, now, root);
}

}  // namespace velmora::quorvel_attest
