/*
 * Turns a recipe of platform, enclave and collateral settings into a quote, its collateral and the
 * root to trust. The keys, root, PCK CA and TCB signer are made once per fixture; the PCK
 * certificate is issued anew by each build because it carries the recipe's values. Data flows in
 * signing order: the attestation key is hashed into the QE report, the PCK key signs that report,
 * and the attestation key signs the quote's header and body. Dates are set around a fixed time, so
 * the verifier has to be given that time and not the real clock.
 */
#pragma once
// Our own Intel-shaped SGX DCAP hierarchy and a builder of signed version-3 quotes and signed
// collateral, for what the real evidence cannot reach (revoked levels, revoked PCK, debug
// enclaves, expired documents...).
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include "fakes/test_pki.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/quorvel-attest/sgx.hpp"

namespace sgx_test {

namespace pki = velmora::testpki;
namespace qa = velmora::quorvel_attest;

// In seconds, hence the division. It lies between the documents' issue date of 1 January and their
// default next update of 1 February, so setting the latter before 15 January makes a document
// expired.
inline const int64_t kNow = *velmora::core::parse_iso_ms("2030-01-15T00:00:00Z") / 1000;

struct QuoteRecipe {
  // Platform
  std::vector<uint16_t> pck_tcb = {5, 5, 2, 2, 255, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The certificate carries the full value but the quote header only its low byte, so keep it
  // below 256 if the two are to agree.
  uint16_t pck_pce_svn = 13;
  std::string fmspc = "00906ED50000";
  long pck_serial = 100;
  std::vector<long> pck_crl_revoked;   // serials on the PCK CRL
  std::vector<long> root_crl_revoked;  // serials on the root CA CRL (the PCK CA is 10)
  // TCB info: levels as {svn for all 16 components, pcesvn, status}
  struct Level {
    // Build writes this to the first two components of a level and 0 to the other fourteen.
    uint16_t svn;
    uint16_t pcesvn;
    std::string status;
  };
  // Highest first, since a verifier takes the first level the platform reaches. The default
  // platform, with 5, 5 and PCE SVN 13, reaches the first; lowering one of those fives to 4 lands
  // on the second, and PCE SVN 12 on the third.
  std::vector<Level> levels = {{5, 13, "UpToDate"}, {4, 13, "SWHardeningNeeded"}, {1, 1, "OutOfDate"}};
  // From 3 on, components are written as an array and the document gets an id; below that, each
  // component has a numbered key.
  int tcb_info_version = 3;
  std::string tcb_next_update = "2030-02-01T00:00:00Z";
  // Set it to something else to get validly signed TCB info that belongs to another platform than
  // the PCK certificate.
  std::string tcb_fmspc;  // defaults to fmspc
  // QE identity
  uint16_t qe_isv_svn = 8;
  std::vector<std::pair<uint16_t, std::string>> qe_levels = {{8, "UpToDate"}, {1, "OutOfDate"}};
  std::string qe_next_update = "2030-02-01T00:00:00Z";
  // Goes into the QE report only. The identity document keeps a fixed value, so changing this
  // creates a mismatch without breaking a signature.
  std::string qe_mrsigner = "8C4F5775D796503E96137F77C68A829A0056AC8DED70140B081B094490C57BFF";
  // Enclave
  bool debug = false;
  // When false, one extra byte is hashed, so the digest in the QE report no longer matches the
  // attestation key although both quote signatures stay valid.
  bool bind_attestation_key = true;
  std::optional<std::array<uint8_t, 64>> report_data;  // instead of "report data"
};

struct Built {
  // The quote verifies only against root_pem of the same fixture, as its chain ends in that
  // fixture's own root.
  std::vector<uint8_t> quote;
  qa::SgxCollateral collateral;
  std::string root_pem;
};

class SgxFixture {
 public:
  SgxFixture()
      : root_key_(pki::ec_key("P-256")), ca_key_(pki::ec_key("P-256")), pck_key_(pki::ec_key("P-256")),
        tcb_key_(pki::ec_key("P-256")), att_key_(pki::ec_key("P-256")) {
    pki::CertRecipe root{{{"CN", "Test SGX Root CA"}, {"O", "Test"}}, 1};
    root.ca = true;
    root.at = kNow;
    root_ = pki::issue(root, root_key_.get(), nullptr, root_key_.get());
    pki::CertRecipe ca{{{"CN", "Test SGX PCK Platform CA"}, {"O", "Test"}}, 10};
    ca.ca = true;
    ca.at = kNow;
    ca_ = pki::issue(ca, ca_key_.get(), root_.get(), root_key_.get());
    // Intel's TCB signing subject and key usage: the verifier checks the signer's role.
    pki::CertRecipe tcb{{{"CN", "Intel SGX TCB Signing"}, {"O", "Intel Corporation"}}, 11};
    tcb.at = kNow;
    tcb.extensions = {{"2.5.29.15", {0x03, 0x02, 0x06, 0xC0}, true}};  // digitalSignature, nonRepudiation
    tcb_ = pki::issue(tcb, tcb_key_.get(), root_.get(), root_key_.get());
  }

  std::string root_pem() const { return pki::pem(root_.get()); }
  X509* pck_ca() const { return ca_.get(); }
  EVP_PKEY* pck_ca_key() const { return ca_key_.get(); }

  Built build(const QuoteRecipe& s) {
    Built out;
    out.root_pem = root_pem();
    // PCK certificate with the SGX extension.
    std::vector<std::vector<uint8_t>> comps;
    // Object identifiers count from 1, so index 0 becomes arc 1 and index 15 arc 16. pck_tcb must
    // hold at least 16 entries, since indexing does not check.
    for (int i = 0; i < 16; ++i)
      comps.push_back(pki::der_seq({pki::der_oid(("1.2.840.113741.1.13.1.2." + std::to_string(i + 1)).c_str()),
                                    pki::der_int(s.pck_tcb[static_cast<size_t>(i)])}));
    comps.push_back(pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.2.17"), pki::der_int(s.pck_pce_svn)}));
    comps.push_back(pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.2.18"), pki::der_octets(std::vector<uint8_t>(16))}));
    auto fmspc = *velmora::core::hex_decode(s.fmspc);
    std::vector<uint8_t> ext = pki::der_seq({
        pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.1"), pki::der_octets(std::vector<uint8_t>(16, 7))}),
        pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.2"), pki::der_seq(comps)}),
        pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.3"), pki::der_octets(std::vector<uint8_t>{0, 0})}),
        pki::der_seq({pki::der_oid("1.2.840.113741.1.13.1.4"), pki::der_octets(fmspc)}),
    });
    pki::CertRecipe pck{{{"CN", "Test SGX PCK Certificate"}}, s.pck_serial};
    pck.at = kNow;
    pck.extensions = {{"1.2.840.113741.1.13.1", ext, false}};
    auto pck_cert = pki::issue(pck, pck_key_.get(), ca_.get(), ca_key_.get());
    // Leaf first, then its issuer, then the root.
    std::string chain_pem = pki::pem(pck_cert.get()) + pki::pem(ca_.get()) + pki::pem(root_.get());

    // Quote: header, enclave report body, signature data.
    std::vector<uint8_t> q(48 + 384, 0);
    q[0] = 3;
    q[2] = 2;
    q[8] = static_cast<uint8_t>(s.qe_isv_svn);
    q[10] = static_cast<uint8_t>(s.pck_pce_svn);
    const uint8_t vendor[16] = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9, 0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};
    std::memcpy(q.data() + 12, vendor, 16);
    uint8_t* body = q.data() + 48;
    body[48] = s.debug ? 0x07 : 0x05;         // ATTRIBUTES: INIT | MODE64BIT (| DEBUG)
    for (int i = 0; i < 32; ++i) body[64 + i] = static_cast<uint8_t>(0xE0 + i);  // MRENCLAVE
    for (int i = 0; i < 32; ++i) body[128 + i] = static_cast<uint8_t>(0x50 + i);  // MRSIGNER
    body[256] = 3;                             // ISVPRODID
    body[258] = 9;                             // ISVSVN
    std::memcpy(body + 320, "report data", 11);
    // Replaces all 64 bytes, so nothing of the default text remains.
    if (s.report_data) std::memcpy(body + 320, s.report_data->data(), 64);

    auto att_xy = pki::ec_public_xy(att_key_.get());
    std::vector<uint8_t> auth(32, 0xAA);
    // Same size and layout as the enclave body above, but describing the quoting enclave and
    // signed by the PCK key.
    std::vector<uint8_t> qe(384, 0);
    qe[48] = 0x11;  // attributes matching the identity below
    auto mrsigner = *velmora::core::hex_decode(s.qe_mrsigner);
    std::copy(mrsigner.begin(), mrsigner.end(), qe.begin() + 128);
    qe[256] = 1;  // ISVPRODID
    qe[258] = static_cast<uint8_t>(s.qe_isv_svn);
    std::vector<uint8_t> bound(att_xy);
    bound.insert(bound.end(), auth.begin(), auth.end());
    if (!s.bind_attestation_key) bound.push_back(0);
    uint8_t digest[32];
    SHA256(bound.data(), bound.size(), digest);
    // The digest fills the first half of the 64-byte report data; the second half stays zero.
    std::memcpy(qe.data() + 320, digest, 32);

    // Both signatures must come after the last change to the buffers they cover. At this point q
    // still ends with the enclave body.
    auto isv_sig = pki::ecdsa_raw(att_key_.get(), q, EVP_sha256(), 32, false);
    auto qe_sig = pki::ecdsa_raw(pck_key_.get(), qe, EVP_sha256(), 32, false);
    // The order is fixed by the quote format: signature, attestation key, QE report and its
    // signature take 64 + 64 + 384 + 64 = 576 bytes. The variable parts follow, each with its
    // length in front.
    std::vector<uint8_t> sig;
    auto append = [&](const std::vector<uint8_t>& v) { sig.insert(sig.end(), v.begin(), v.end()); };
    auto le16 = [&](size_t v) { sig.push_back(static_cast<uint8_t>(v)); sig.push_back(static_cast<uint8_t>(v >> 8)); };
    append(isv_sig);
    append(att_xy);
    append(qe);
    append(qe_sig);
    le16(auth.size());
    append(auth);
    le16(5);
    std::vector<uint8_t> cert_data(chain_pem.begin(), chain_pem.end());
    // The closing zero byte is part of the data and is counted in the size written next.
    cert_data.push_back(0);
    // Little-endian, lowest byte first: a size of 1234 is written as D2 04 00 00.
    for (int i = 0; i < 4; ++i) sig.push_back(static_cast<uint8_t>(cert_data.size() >> (8 * i)));
    append(cert_data);
    for (int i = 0; i < 4; ++i) q.push_back(static_cast<uint8_t>(sig.size() >> (8 * i)));
    q.insert(q.end(), sig.begin(), sig.end());
    out.quote = std::move(q);

    // Collateral.
    qa::SgxCollateral& c = out.collateral;
    c.pck_crl_issuer_chain = pki::pem(ca_.get()) + pki::pem(root_.get());
    // Valid from one day before kNow until 30 days after it, so a revoked serial is the only thing
    // a recipe changes here.
    c.pck_crl = pki::crl_der(pki::make_crl(ca_.get(), ca_key_.get(), s.pck_crl_revoked, kNow - 86400, kNow + 30 * 86400).get());
    c.root_ca_crl = pki::crl_der(pki::make_crl(root_.get(), root_key_.get(), s.root_crl_revoked, kNow - 86400, kNow + 30 * 86400).get());
    c.tcb_info_issuer_chain = pki::pem(tcb_.get()) + pki::pem(root_.get());
    c.qe_identity_issuer_chain = c.tcb_info_issuer_chain;

    nlohmann::ordered_json levels = nlohmann::ordered_json::array();
    for (const auto& l : s.levels) {
      nlohmann::ordered_json tcb;
      if (s.tcb_info_version >= 3) {
        tcb["sgxtcbcomponents"] = nlohmann::ordered_json::array();
        for (int i = 0; i < 16; ++i) tcb["sgxtcbcomponents"].push_back({{"svn", i < 2 ? l.svn : 0}});
      } else {
        for (int i = 0; i < 16; ++i) {
          char key[32];
          std::snprintf(key, sizeof key, "sgxtcbcomp%02dsvn", i + 1);
          tcb[key] = i < 2 ? l.svn : 0;
        }
      }
      tcb["pcesvn"] = l.pcesvn;
      levels.push_back({{"tcb", tcb}, {"tcbDate", "2029-01-01T00:00:00Z"}, {"tcbStatus", l.status}});
    }
    // The ordered type keeps keys in insertion order, whereas the plain one would sort them.
    nlohmann::ordered_json info;
    if (s.tcb_info_version >= 3) info["id"] = "SGX";
    info["version"] = s.tcb_info_version;
    info["issueDate"] = "2030-01-01T00:00:00Z";
    info["nextUpdate"] = s.tcb_next_update;
    info["fmspc"] = s.tcb_fmspc.empty() ? s.fmspc : s.tcb_fmspc;
    info["pceId"] = "0000";
    info["tcbType"] = 0;
    info["tcbLevels"] = levels;
    c.tcb_info = info.dump();
    // The signature covers the exact text dumped above. Parsing and dumping it again could change
    // the bytes and break the signature, so change fields before the dump.
    c.tcb_info_signature = pki::ecdsa_raw(tcb_key_.get(), as_bytes(c.tcb_info), EVP_sha256(), 32, false);

    nlohmann::ordered_json qe_levels = nlohmann::ordered_json::array();
    for (const auto& [svn, status] : s.qe_levels)
      qe_levels.push_back({{"tcb", {{"isvsvn", svn}}}, {"tcbDate", "2029-01-01T00:00:00Z"}, {"tcbStatus", status}});
    nlohmann::ordered_json id;
    id["id"] = "QE";
    id["version"] = 2;
    id["issueDate"] = "2030-01-01T00:00:00Z";
    id["nextUpdate"] = s.qe_next_update;
    id["miscselect"] = "00000000";
    id["miscselectMask"] = "FFFFFFFF";
    id["attributes"] = "11000000000000000000000000000000";
    // The mask's first byte, FB, ignores a single bit, and the QE report's 0x11 passes: 0x11 &
    // 0xFB = 0x11, as the attributes above ask.
    id["attributesMask"] = "FBFFFFFFFFFFFFFF0000000000000000";
    id["mrsigner"] = "8C4F5775D796503E96137F77C68A829A0056AC8DED70140B081B094490C57BFF";
    id["isvprodid"] = 1;
    id["tcbLevels"] = qe_levels;
    c.qe_identity = id.dump();
    // Signed with the same key as the TCB info, which is why both share one issuer chain.
    c.qe_identity_signature = pki::ecdsa_raw(tcb_key_.get(), as_bytes(c.qe_identity), EVP_sha256(), 32, false);
    return out;
  }

  static std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

 private:
  pki::Key root_key_, ca_key_, pck_key_, tcb_key_, att_key_;
  pki::Cert root_, ca_, tcb_;
};

}  // namespace sgx_test
