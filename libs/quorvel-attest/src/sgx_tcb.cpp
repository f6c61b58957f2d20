// The DCAP check proper: the PCK chain and CRLs, the signed collateral and its signer, the
// quoting enclave's identity, the TCB level of the platform and the two quote signatures.
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

#include "sgx_internal.hpp"
#include "velmora/core/byte_cursor.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::quorvel_attest {

namespace sgx_detail {

// Whole seconds since the Unix epoch; a clock set before 1970 reads as 0.
int64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace sgx_detail

namespace {

using namespace sgx_detail;
using core::le16;

// Path validation of `chain` (leaf first) to `root` at `now`, every certificate below the root
// checked against the CRLs.
std::expected<void, std::string> verify_chain(const std::vector<ossl::X509Ptr>& chain, X509* root,
                                              std::initializer_list<X509_CRL*> crls, int64_t now) {
  // Only the root goes into the store as trusted. The rest of the chain merely helps to build a
  // path, so a root certificate sent along in the chain gains no trust. chain must hold at least
  // the leaf, since chain[0] is read unconditionally.
  std::unique_ptr<X509_STORE, ossl::StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, ossl::StoreCtxFree> ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (!store || !ctx || !untrusted) {
    sk_X509_free(untrusted);
    return std::unexpected(std::string("out of memory"));
  }
  X509_STORE_add_cert(store.get(), root);
  for (X509_CRL* crl : crls) X509_STORE_add_crl(store.get(), crl);
  // The stack borrows these pointers. sk_X509_free releases the stack alone, and chain keeps
  // ownership of the certificates.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  bool ok = X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Certificate validity and the CRLs' own update times are judged at now instead of the system
    // clock, so a fixed time gives a repeatable result.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    // CRL_CHECK alone covers just the leaf; adding CRL_CHECK_ALL extends it to the whole path. A
    // missing CRL for an issuer on the path is then a failure, so PCK chains need both the root
    // and the PCK CRL, while a signer issued by the root needs only the root's.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    ok = X509_verify_cert(ctx.get()) == 1;
  }
  std::string err = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  sk_X509_free(untrusted);
  // The message above comes from the context, so the thread's OpenSSL error queue can be emptied
  // to keep stale entries from showing up in later calls.
  ERR_clear_error();
  if (!ok) return std::unexpected(err);
  return {};
}

// Returns the raw bytes of the first entry of that kind, or an empty string if there is none,
// which then fails the name comparison in check_tcb_signing_role.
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
  // X509_check_ca has several nonzero results for different kinds of CA, so only 0 means an
  // end-entity certificate.
  const bool end_entity = X509_check_ca(signer) == 0;
  // When the key usage extension is absent, X509_get_key_usage reports every bit as set, so its
  // presence is tested separately through EXFLAG_KUSAGE.
  const bool usage = (X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
                     (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0 &&
                     (X509_get_key_usage(signer) & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) == 0;
  // Requires the root itself as issuer, which rules out a signer below an intermediate. This call
  // compares names and identifiers and does not verify the signature, so it relies on verify_chain
  // having passed first.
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
  if (auto v = verify_chain(*chain, root, {root_crl}, now); !v) return std::unexpected(v.error());
  if (auto r = check_tcb_signing_role(chain->front().get(), root); !r) return std::unexpected(r.error());
  // Ownership of the leaf moves to the caller, and the other certificates are freed with the chain
  // on return.
  return std::move(chain->front());
}

// The signature is the raw pair r and s, 32 bytes each, not DER. The size test must precede
// first(32) and subspan(32), which are undefined on a shorter span. text has to be the document
// exactly as it was signed.
std::expected<void, std::string> check_signed_text(X509* signer, std::string_view text, Span signature) {
  if (signature.size() != 64) return std::unexpected(std::string("signature must be 64 bytes"));
  EVP_PKEY* key = X509_get0_pubkey(signer);
  auto curve = key ? ossl::ec_curve(key) : std::unexpected(std::string("no public key"));
  if (!curve || *curve != ossl::Curve::P256) return std::unexpected(std::string("signer key is not P-256"));
  Span msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return ossl::ecdsa_verify_raw(key, msg, signature.first(32), signature.subspan(32), false, ossl::Curve::P256);
}

// Turns milliseconds into whole seconds. The dropped fraction makes an expiry slightly earlier,
// never later: 12:00:00.900 counts as 12:00:00.
std::expected<int64_t, std::string> read_time(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::unexpected(std::string("missing ") + key);
  auto ms = core::parse_iso_ms(j[key].get<std::string>());
  if (!ms) return std::unexpected(std::string(key) + ": " + ms.error());
  return *ms / 1000;
}

// Error texts start with "missing" or the key, so that callers can put the document's name in
// front.
std::expected<Bytes, std::string> read_hex(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::unexpected(std::string("missing ") + key);
  auto b = core::hex_decode(j[key].get<std::string>());
  if (!b) return std::unexpected(std::string(key) + ": " + b.error());
  return std::move(*b);
}

// The status of the first TCB level the platform's PCK TCB meets.
std::expected<std::string, std::string> platform_tcb_status(const nlohmann::json& tcb_info, int version,
                                                            const PckFacts& pck) {
  // at() and get() throw on a missing key or a wrong type. This function leaves that to the try
  // block in dcap_verify, so it must be called from inside it.
  const auto& levels = tcb_info.at("tcbLevels");
  if (!levels.is_array()) return std::unexpected(std::string("tcbLevels is not an array"));
  // The first level met wins, so the result depends on the list running from highest to lowest.
  // With every component at 5 and a PCE SVN of 13, a level asking for 7 is passed over and the
  // next, asking for 5 and 13, supplies the status.
  for (const auto& level : levels) {
    const auto& tcb = level.at("tcb");
    bool meets = true;
    for (int i = 0; i < 16 && meets; ++i) {
      int64_t need;
      // Version 3 lists the components in an array; version 2 has sixteen numbered keys that count
      // from 1, so i = 0 reads sgxtcbcomp01svn and i = 15 reads sgxtcbcomp16svn.
      if (version >= 3) {
        need = tcb.at("sgxtcbcomponents").at(static_cast<size_t>(i)).at("svn").get<int64_t>();
      } else {
        char key[32];
        std::snprintf(key, sizeof key, "sgxtcbcomp%02dsvn", i + 1);
        need = tcb.at(key).get<int64_t>();
      }
      // Every component must reach its own minimum; a high value in one does not make up for a low
      // one in another.
      meets = pck.tcb_components[static_cast<size_t>(i)] >= need;
    }
    meets = meets && pck.pce_svn >= tcb.at("pcesvn").get<int64_t>();
    if (meets) return level.at("tcbStatus").get<std::string>();
  }
  return std::unexpected(std::string("no TCB level matches the platform (TCB not supported)"));
}

// The quoting enclave's TCB status; a QE below every listed level counts as revoked.
std::string qe_tcb_status(const nlohmann::json& identity, uint16_t isv_svn) {
  // Takes the first level at or below isv_svn, so order matters here too. With levels 8 and 6, an
  // SVN of 7 gets the status of level 6, and 5 gets "Revoked".
  for (const auto& level : identity.at("tcbLevels"))
    if (isv_svn >= level.at("tcb").at("isvsvn").get<int64_t>()) return level.at("tcbStatus").get<std::string>();
  return "Revoked";
}

// Merges the two statuses so that a stale quoting enclave can only worsen the result. UpToDate
// with an OutOfDate QE becomes OutOfDate, and ConfigurationNeeded becomes
// OutOfDateConfigurationNeeded. A platform that is already OutOfDate or Revoked keeps its status,
// as does any platform when the QE status is neither of the two tested.
std::string converge(const std::string& platform, const std::string& qe) {
  if (qe == "Revoked") return "Revoked";
  if (qe == "OutOfDate") {
    if (platform == "UpToDate" || platform == "SWHardeningNeeded") return "OutOfDate";
    if (platform == "ConfigurationNeeded" || platform == "ConfigurationAndSWHardeningNeeded")
      return "OutOfDateConfigurationNeeded";
  }
  return platform;
}

// The mask is applied to value only, so expected must already be zero wherever the mask is. With
// mask fb, the value 15 becomes 11 and matches an expected 11. Differing lengths count as a
// mismatch.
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
  // Trust is built up in steps from the root: CRLs and chains, then the collateral's signers, then
  // the signed texts, then the quote. Each collateral document is parsed as JSON only after its
  // signature has passed, so the field checks further down work on authenticated content.
  auto q = parse_quote(quote_bytes);
  if (!q) return std::unexpected(q.error());
  auto root = ossl::cert_from_pem(root_pem);
  if (!root) return std::unexpected("Intel SGX root: " + root.error());

  // Decoding a CRL does not authenticate it; its signature is checked when verify_chain uses it.
  auto root_crl = ossl::crl_from_any(c.root_ca_crl);
  if (!root_crl) return std::unexpected("root CA CRL: " + root_crl.error());
  auto pck_crl = ossl::crl_from_any(c.pck_crl);
  if (!pck_crl) return std::unexpected("PCK CRL: " + pck_crl.error());

  auto chain = pck_chain_of(*q);
  if (!chain) return std::unexpected(chain.error());
  if (auto v = verify_chain(*chain, root->get(), {root_crl->get(), pck_crl->get()}, now); !v)
    return std::unexpected("PCK chain: " + v.error());
  // Borrowed from chain, which has to stay alive until the QE report's signature has been checked
  // with this key.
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

  // Covers the JSON accesses below and in the helpers called from here, so a missing or mistyped
  // field becomes an error result instead of an exception reaching the caller.
  try {
    // TCB info content.
    int version = tcb_info.at("version").get<int>();
    if (version != 2 && version != 3) return std::unexpected("unsupported TCB info version " + std::to_string(version));
    if (version == 3 && tcb_info.at("id").get<std::string>() != "SGX")
      return std::unexpected(std::string("TCB info is not for SGX"));
    auto tcb_next = read_time(tcb_info, "nextUpdate");
    if (!tcb_next) return std::unexpected("TCB info " + tcb_next.error());
    // nextUpdate itself is already too late: a document valid until second 1000 is refused when
    // now is 1000.
    if (now >= *tcb_next) return std::unexpected(std::string("TCB info expired (nextUpdate passed)"));
    auto fmspc = read_hex(tcb_info, "fmspc");
    if (!fmspc) return std::unexpected("TCB info " + fmspc.error());
    // Ties the collateral to this platform; without it, genuine TCB info for another processor
    // family would be accepted. The four-iterator form also compares lengths, so a value of the
    // wrong size is a mismatch and not an overread.
    if (!std::equal(fmspc->begin(), fmspc->end(), facts->fmspc.begin(), facts->fmspc.end()))
      return std::unexpected(std::string("TCB info FMSPC does not match the PCK certificate"));
    auto pce_id = read_hex(tcb_info, "pceId");
    if (!pce_id) return std::unexpected("TCB info " + pce_id.error());
    if (!std::equal(pce_id->begin(), pce_id->end(), facts->pce_id.begin(), facts->pce_id.end()))
      return std::unexpected(std::string("TCB info PCE-ID does not match the PCK certificate"));

    // QE identity content.
    if (qe_identity.contains("id") && qe_identity.at("id").get<std::string>() != "QE")
      return std::unexpected(std::string("QE identity is not for the quoting enclave"));
    // The QE identity has its own expiry, independent of the TCB info's.
    auto qe_next = read_time(qe_identity, "nextUpdate");
    if (!qe_next) return std::unexpected("QE identity " + qe_next.error());
    if (now >= *qe_next) return std::unexpected(std::string("QE identity expired (nextUpdate passed)"));

    // The quoting enclave's report: signed by the PCK key, bound to the attestation key.
    if (auto s = ossl::ecdsa_verify_raw(X509_get0_pubkey(pck), q->qe_report, q->qe_signature.first(32),
                                        q->qe_signature.subspan(32), false, ossl::Curve::P256);
        !s)
      return std::unexpected("QE report " + s.error());
    // The QE commits to the attestation key by placing SHA-256 of key and authentication data in
    // the first 32 bytes of its report data, with the other 32 zero. This links the PCK signature
    // on the QE report to the key that signs the enclave report; without it, any key could have
    // signed the latter.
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
    // Must run before the comparisons below, which dereference all five results. The first failure
    // in this order is the one reported.
    for (auto* r : {&misc, &misc_mask, &attr, &attr_mask, &mrsigner})
      if (!*r) return std::unexpected("QE identity " + r->error());
    // miscselect is written big-endian in the identity, stored little-endian in the report.
    Bytes report_misc(q->qe_report.begin() + kMiscSelect, q->qe_report.begin() + kMiscSelect + 4);
    // Report bytes 01 00 00 00 become 00 00 00 01, the order in which the identity's hex is
    // decoded.
    std::reverse(report_misc.begin(), report_misc.end());
    if (!masked_equal(report_misc, *misc, *misc_mask))
      return std::unexpected(std::string("QE MISCSELECT does not match the QE identity"));
    // Unlike MISCSELECT, the attributes are compared in the report's own byte order, without
    // reversal.
    if (!masked_equal(q->qe_report.subspan(kAttributes, 16), *attr, *attr_mask))
      return std::unexpected(std::string("QE ATTRIBUTES do not match the QE identity"));
    Span qe_signer_hash = q->qe_report.subspan(kMrSigner, 32);
    if (!std::equal(qe_signer_hash.begin(), qe_signer_hash.end(), mrsigner->begin(), mrsigner->end()))
      return std::unexpected(std::string("QE MRSIGNER does not match the QE identity"));
    // The product ID must match exactly, whereas the SVN read next is graded against the QE's TCB
    // levels.
    if (le16(q->qe_report, kIsvProdId) != qe_identity.at("isvprodid").get<int64_t>())
      return std::unexpected(std::string("QE ISVPRODID does not match the QE identity"));
    // A "Revoked" status does not fail here. It passes through converge and is turned into a
    // policy error by verify_quote_with_collateral_at.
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

}  // namespace

// Does the full check with the time and root given by the caller and makes no network request.
// Verification failures become quote errors; a revoked TCB or a refused debug enclave becomes a
// policy error. Other statuses, such as OutOfDate, are returned in tcb_status for the caller to
// judge.
AttestResult<SgxVerifyReport> verify_quote_with_collateral_at(std::span<const uint8_t> quote,
                                                              const SgxCollateral& collateral, bool reject_debug,
                                                              int64_t now_unix, std::string_view intel_root_pem) {
  auto outcome = dcap_verify(quote, collateral, now_unix < 0 ? 0 : now_unix, intel_root_pem);
  if (!outcome) return std::unexpected(AttestError::quote("DCAP verify: " + outcome.error()));
  // Matches on a lower-cased substring, so any status containing the word is refused, whether it
  // came from the platform or from the QE.
  if (core::ascii_lower(outcome->tcb_status).find("revoked") != std::string::npos)
    return std::unexpected(AttestError::policy("TCB revoked: " + outcome->tcb_status));
  // The same bytes as parse_quote's report_body, 48 to 431. The length was checked there, so
  // reaching this line means the slices below are in range.
  Span body = quote.subspan(kHeaderLen, kReportBodyLen);
  SgxVerifyReport r;
  r.mrenclave = core::hex_encode(body.subspan(kMrEnclave, 32));
  r.mrsigner = core::hex_encode(body.subspan(kMrSigner, 32));
  r.report_data = core::hex_encode(body.subspan(kReportData, 64));
  r.isv_prod_id = le16(body, kIsvProdId);
  r.isv_svn = le16(body, kIsvSvn);
  // The flags are stored little-endian, so the debug flag, bit 1, sits in the first byte: 07 means
  // debug and 05 does not.
  r.debug = (body[kAttributes] & 0x02) != 0;
  r.tcb_status = outcome->tcb_status;
  // With reject_debug off, a debug enclave still passes and is visible to the caller only through
  // r.debug.
  if (reject_debug && r.debug) return std::unexpected(AttestError::policy("SGX quote indicates debug enclave"));
  return r;
}

// Uses the system clock and the pinned root, for callers that already hold collateral, such as a
// set restored with from_json.
AttestResult<SgxVerifyReport> verify_quote_with_collateral(std::span<const uint8_t> quote,
                                                           const SgxCollateral& collateral, bool reject_debug) {
  return verify_quote_with_collateral_at(quote, collateral, reject_debug, system_now(), pinned::intel_sgx_root_pem());
}

}  // namespace velmora::quorvel_attest
