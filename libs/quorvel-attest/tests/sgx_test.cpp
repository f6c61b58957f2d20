/*
 * Runs SGX quote verification on two kinds of evidence: a recorded quote with its collateral,
 * checked against the pinned Intel root, and quotes that SgxFixture builds and signs under a root
 * of its own. The recorded evidence shows that real data passes and altered data fails; the built
 * evidence reaches statuses and policy refusals through recipe changes. Both go to
 * verify_quote_with_collateral_at with a fixed clock. The last tests call verify_sgx_dcap_quote
 * instead, which downloads the collateral from FakePcs over HTTP first. Error texts are part of
 * what is tested, so rewording a message breaks cases here.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "fakes/simple_http_server.hpp"
#include "sgx_fixture.hpp"
#include "snp_fixture.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/quorvel-attest/sgx.hpp"
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace qa = velmora::quorvel_attest;
using sgx_test::SgxFixture;
using sgx_test::QuoteRecipe;

namespace {

std::vector<uint8_t> real_quote() { return snp_test::read_file(snp_test::data_path("sgx/quote.bin")); }

qa::SgxCollateral real_collateral() {
  auto text = snp_test::read_file(snp_test::data_path("sgx/collateral.json"));
  auto c = qa::SgxCollateral::from_json(nlohmann::json::parse(text.begin(), text.end()));
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// The parser yields milliseconds and the verifier takes Unix seconds, hence the division. The
// result is dereferenced unchecked, so pass only well-formed timestamps.
int64_t at(const char* iso) { return *velmora::core::parse_iso_ms(iso) / 1000; }

// The recorded collateral is valid only for a limited time. A fixed moment inside that time keeps
// the real evidence verifying whatever day the tests run.
const int64_t kInsideWindow = at("2025-06-20T00:00:00Z");

// Debug enclaves are refused and the pinned Intel root is the anchor, so a test changes just the
// quote, the collateral or the clock.
qa::AttestResult<qa::SgxVerifyReport> verify_real(const std::vector<uint8_t>& quote, const qa::SgxCollateral& c,
                                                  int64_t now = kInsideWindow) {
  return qa::verify_quote_with_collateral_at(quote, c, true, now, qa::pinned::intel_sgx_root_pem());
}

// Built on the first call and then shared by the tests in this process. ForgedSignersAndQuotes
// needs that: it signs collateral with the CA key of the same hierarchy that issued its quote.
SgxFixture& fixture() {
  static SgxFixture f;
  return f;
}

// Pins the root that came with the built bundle, so a failure stems from the recipe and not from
// an unknown anchor.
qa::AttestResult<qa::SgxVerifyReport> verify_own(const QuoteRecipe& s, bool reject_debug = true) {
  auto b = fixture().build(s);
  return qa::verify_quote_with_collateral_at(b.quote, b.collateral, reject_debug, sgx_test::kNow, b.root_pem);
}

}  // namespace

TEST(SgxRealEvidence, QuoteVerifiesWithItsCollateralInsideTheWindow) {
  auto v = verify_real(real_quote(), real_collateral());
  ASSERT_TRUE(v) << v.error().display();
  // A status short of UpToDate is still a success here. It is handed to the caller in the report
  // instead of becoming an error.
  EXPECT_EQ(v->tcb_status, "ConfigurationAndSWHardeningNeeded");
  EXPECT_EQ(v->mrenclave, "33d8736db756ed4997e04ba358d27833188f1932ff7b1d156904d3f560452fbb");
  EXPECT_EQ(v->mrsigner, "815f42f11cf64430c30bab7816ba596a1da0130c3b028b673133a66cf9a3e0e6");
  EXPECT_EQ(v->report_data.substr(0, 26), "48656c6c6f2c20776f726c6421");  // "Hello, world!"
  // The report data field has 64 bytes, so its hex text has 128 characters; the 13-byte greeting
  // above fills the first 26 of them.
  EXPECT_EQ(v->report_data.size(), 128u);
  EXPECT_EQ(v->isv_prod_id, 0);
  EXPECT_EQ(v->isv_svn, 0);
  EXPECT_FALSE(v->debug);

  auto facts = qa::sgx_quote_pck_facts(real_quote());
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(velmora::core::hex_encode(facts->fmspc), "00a067110000");
  EXPECT_EQ(facts->ca, "processor");
}

TEST(SgxRealEvidence, OneChangedByteInTheVerifiedPartOfTheQuoteFails) {
  const auto quote = real_quote();
  // Header, enclave report, signatures, attestation key, QE report, authentication data and
  // the certification data header: everything but the PEM text, which the chain check covers.
  const size_t auth_len = quote[436 + 64 + 64 + 384 + 64] | (quote[436 + 64 + 64 + 384 + 64 + 1] << 8);
  // The fixed parts end at 436 + 64 + 64 + 384 + 64 = 1012, where a two-byte little-endian length
  // of the authentication data stands. With a length of 32, for example, end is 1012 + 2 + 32 + 6
  // = 1052, the first byte of the PEM text.
  const size_t end = 436 + 64 + 64 + 384 + 64 + 2 + auth_len + 6;
  const auto c = real_collateral();
  for (size_t i = 0; i < end; ++i) {
    // A fresh copy for each position keeps the damage to exactly one byte, and XOR with a nonzero
    // mask is sure to change it. EXPECT instead of ASSERT lets one run list all the positions that
    // slip through.
    auto forged = quote;
    forged[i] ^= 0x10;
    auto v = verify_real(forged, c);
    EXPECT_FALSE(v) << "byte " << i << " changed still verifies";
  }
  // A changed character inside the PCK certificate's PEM text.
  auto forged = quote;
  // Picks B when the character is already A, so the text really changes. Both letters belong to
  // the base64 alphabet, so the rejection has to come from the certificate's content.
  forged[end + 200] = forged[end + 200] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_real(forged, c));
}

TEST(SgxRealEvidence, ChangedCollateralOrAClockOutsideTheWindowFails) {
  const auto quote = real_quote();
  // Each case spoils one thing and names the start of the error it must cause. The white space
  // case leaves the JSON's meaning untouched and must still fail, because the signature covers the
  // exact text; parsing and re-serialising it before the check would break verification. The CRL
  // cases flip a bit near the end of the DER, where the signature lies, and both surface as PCK
  // chain errors.
  struct Case {
    std::string name;
    std::function<void(qa::SgxCollateral&)> change;
    int64_t now;
    std::string error_start;
  } cases[] = {
      {"tcb info byte", [](auto& c) { c.tcb_info[c.tcb_info.find("\"svn\":11") + 7] = '2'; }, kInsideWindow,
       "quote: DCAP verify: TCB info signature mismatch"},
      {"tcb info status", [](auto& c) {
         auto p = c.tcb_info.find("ConfigurationAndSWHardeningNeeded");
         // The 33 characters replaced are the whole status name. The new text closes the string
         // early and adds a filler member, so the JSON stays well formed and only the signature
         // can give the change away.
         c.tcb_info.replace(p, 33, "UpToDate\",\"x\":\"xxxxxxxxxxxxxxxxxx");
       }, kInsideWindow, "quote: DCAP verify: TCB info signature mismatch"},
      {"tcb info white space", [](auto& c) { c.tcb_info.insert(1, " "); }, kInsideWindow,
       "quote: DCAP verify: TCB info signature mismatch"},
      {"qe identity byte", [](auto& c) { c.qe_identity[c.qe_identity.find("\"isvsvn\":8") + 9] = '1'; }, kInsideWindow,
       "quote: DCAP verify: QE identity signature mismatch"},
      {"tcb signature", [](auto& c) { c.tcb_info_signature[5] ^= 1; }, kInsideWindow,
       "quote: DCAP verify: TCB info signature mismatch"},
      {"pck crl", [](auto& c) { c.pck_crl[c.pck_crl.size() - 3] ^= 1; }, kInsideWindow, "quote: DCAP verify: PCK chain: "},
      {"root crl", [](auto& c) { c.root_ca_crl[c.root_ca_crl.size() - 3] ^= 1; }, kInsideWindow,
       "quote: DCAP verify: PCK chain: "},
      {"after nextUpdate", [](auto&) {}, at("2025-07-20T00:00:00Z"), "quote: DCAP verify: "},
      {"before issue", [](auto&) {}, at("2025-06-18T00:00:00Z"), "quote: DCAP verify: "},
  };
  for (const auto& c : cases) {
    // Loaded anew for each case, since change edits it in place and damage would otherwise pile
    // up.
    auto col = real_collateral();
    c.change(col);
    auto v = verify_real(quote, col, c.now);
    ASSERT_FALSE(v) << c.name;
    // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
    // detail after it free.
    EXPECT_EQ(v.error().display().rfind(c.error_start, 0), 0u) << c.name << ": " << v.error().display();
  }
  // Our own root in place of Intel's.
  auto v = qa::verify_quote_with_collateral_at(quote, real_collateral(), true, kInsideWindow, fixture().root_pem());
  ASSERT_FALSE(v);
  // The other issuer chains do not lead to this root either, so the expected text also fixes that
  // the PCK chain is judged first.
  EXPECT_EQ(v.error().display().rfind("quote: DCAP verify: PCK chain: ", 0), 0u) << v.error().display();
}

TEST(SgxOwnRoots, StatusAndPolicyRules) {
  // Every case starts from a default recipe, which verifies as UpToDate, and changes as little as
  // it needs. Errors starting with "policy:" refuse evidence for its status or debug flag; those
  // starting with "quote:" mean the verification itself failed. The quoting enclave cases hinge on
  // its SVN being 8: levels 9 and 8 make it take the second one, whose status then lowers the
  // overall result, while level 9 alone leaves it without a match, which counts as Revoked.
  struct Case {
    std::string name;
    std::function<void(QuoteRecipe&)> change;
    bool reject_debug;
    std::string status;  // expected tcb_status, or "" when an error is expected
    std::string error;
  } cases[] = {
      {"up to date", [](QuoteRecipe&) {}, true, "UpToDate", ""},
      {"tcb info version 2", [](QuoteRecipe& s) { s.tcb_info_version = 2; }, true, "UpToDate", ""},
      {"out of date is accepted", [](QuoteRecipe& s) { s.levels[0].svn = 6; s.levels[1].status = "OutOfDate"; }, true,
       "OutOfDate", ""},
      {"qe out of date converges", [](QuoteRecipe& s) { s.qe_levels = {{9, "UpToDate"}, {8, "OutOfDate"}}; }, true,
       "OutOfDate", ""},
      {"revoked level", [](QuoteRecipe& s) { s.levels[0].status = "Revoked"; }, true, "", "policy: TCB revoked: Revoked"},
      {"revoked quoting enclave", [](QuoteRecipe& s) { s.qe_levels = {{9, "UpToDate"}, {8, "Revoked"}}; }, true, "",
       "policy: TCB revoked: Revoked"},
      {"quoting enclave below every level", [](QuoteRecipe& s) { s.qe_levels = {{9, "UpToDate"}}; }, true, "",
       "policy: TCB revoked: Revoked"},
      {"debug refused", [](QuoteRecipe& s) { s.debug = true; }, true, "", "policy: SGX quote indicates debug enclave"},
      {"debug allowed", [](QuoteRecipe& s) { s.debug = true; }, false, "UpToDate", ""},
      {"no level matches", [](QuoteRecipe& s) { s.pck_pce_svn = 0; }, true, "",
       "quote: DCAP verify: no TCB level matches the platform (TCB not supported)"},
      {"pck on the crl", [](QuoteRecipe& s) { s.pck_crl_revoked = {99, 100}; }, true, "",
       "quote: DCAP verify: PCK chain: certificate revoked"},
      {"pck ca on the root crl", [](QuoteRecipe& s) { s.root_crl_revoked = {10}; }, true, "",
       "quote: DCAP verify: PCK chain: certificate revoked"},
      {"tcb info expired", [](QuoteRecipe& s) { s.tcb_next_update = "2030-01-14T23:59:59Z"; }, true, "",
       "quote: DCAP verify: TCB info expired (nextUpdate passed)"},
      {"qe identity expired", [](QuoteRecipe& s) { s.qe_next_update = "2030-01-15T00:00:00Z"; }, true, "",
       "quote: DCAP verify: QE identity expired (nextUpdate passed)"},
      {"fmspc mismatch", [](QuoteRecipe& s) { s.tcb_fmspc = "00906ED50001"; }, true, "",
       "quote: DCAP verify: TCB info FMSPC does not match the PCK certificate"},
      {"foreign quoting enclave", [](QuoteRecipe& s) { s.qe_mrsigner = std::string(64, 'A'); }, true, "",
       "quote: DCAP verify: QE MRSIGNER does not match the QE identity"},
      {"attestation key not bound", [](QuoteRecipe& s) { s.bind_attestation_key = false; }, true, "",
       "quote: DCAP verify: QE report data does not bind the attestation key"},
  };
  for (const auto& c : cases) {
    QuoteRecipe s;
    c.change(s);
    auto v = verify_own(s, c.reject_debug);
    // An empty status marks a case that must fail, so a case that should succeed has to fill it in
    // or it is judged by its error text.
    if (c.status.empty()) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().display(), c.error) << c.name;
    } else {
      ASSERT_TRUE(v) << c.name << ": " << v.error().display();
      EXPECT_EQ(v->tcb_status, c.status) << c.name;
      EXPECT_EQ(v->isv_prod_id, 3) << c.name;
      EXPECT_EQ(v->isv_svn, 9) << c.name;
      EXPECT_EQ(v->mrenclave.substr(0, 4), "e0e1") << c.name;
      // Works because the one accepted case that passes reject_debug as false is also the one that
      // builds a debug enclave. A new accepted case with a non-debug enclave and reject_debug
      // false would need its own expected value.
      EXPECT_EQ(v->debug, !c.reject_debug) << c.name;
    }
  }
}

TEST(SgxOwnRoots, ForgedSignersAndQuotes) {
  auto b = fixture().build({});
  // Collateral signed by a key outside the hierarchy, with a signer that does not chain.
  SgxFixture other;
  auto foreign = other.build({});
  auto col = b.collateral;
  // Text and signature move together and fit each other, but the issuer chain stays ours. The
  // chain therefore passes and the signature check has to fail.
  col.tcb_info = foreign.collateral.tcb_info;
  col.tcb_info_signature = foreign.collateral.tcb_info_signature;
  auto v1 = qa::verify_quote_with_collateral_at(b.quote, col, true, sgx_test::kNow, b.root_pem);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().display(), "quote: DCAP verify: TCB info signature mismatch");
  // Starts again from good collateral for the reverse swap: our text and signature under the other
  // hierarchy's chain, which fails on the chain before the signature matters.
  col = b.collateral;
  col.tcb_info_issuer_chain = foreign.collateral.tcb_info_issuer_chain;
  auto v2 = qa::verify_quote_with_collateral_at(b.quote, col, true, sgx_test::kNow, b.root_pem);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().display().rfind("quote: DCAP verify: TCB info issuer chain: ", 0), 0u) << v2.error().display();
  // Collateral re-signed by the PCK platform CA: it chains to the pinned root, but only the TCB
  // signing certificate speaks for TCB info and QE identity.
  namespace pki = velmora::testpki;
  // The signer's certificate comes first and the root follows, the order an issuer chain needs
  // here.
  const std::string ca_chain = pki::pem(fixture().pck_ca()) + b.root_pem;
  col = b.collateral;
  col.tcb_info_issuer_chain = ca_chain;
  // The signature is made afresh so that it is valid for this key. Without that the case would
  // fail with a signature mismatch and never show that the signer's role is checked.
  col.tcb_info_signature =
      pki::ecdsa_raw(fixture().pck_ca_key(), SgxFixture::as_bytes(col.tcb_info), EVP_sha256(), 32, false);
  auto by_ca = qa::verify_quote_with_collateral_at(b.quote, col, true, sgx_test::kNow, b.root_pem);
  ASSERT_FALSE(by_ca);
  EXPECT_EQ(by_ca.error().display(),
            "quote: DCAP verify: TCB info issuer chain: signer is not Intel's TCB signing certificate");
  // Restores the proper TCB info, otherwise its error would come first and hide the one expected
  // for the QE identity.
  col = b.collateral;
  col.qe_identity_issuer_chain = ca_chain;
  col.qe_identity_signature =
      pki::ecdsa_raw(fixture().pck_ca_key(), SgxFixture::as_bytes(col.qe_identity), EVP_sha256(), 32, false);
  auto qe_by_ca = qa::verify_quote_with_collateral_at(b.quote, col, true, sgx_test::kNow, b.root_pem);
  ASSERT_FALSE(qe_by_ca);
  EXPECT_EQ(qe_by_ca.error().display(),
            "quote: DCAP verify: QE identity issuer chain: signer is not Intel's TCB signing certificate");

  // A whole quote of the other hierarchy against our root.
  auto v3 = qa::verify_quote_with_collateral_at(foreign.quote, b.collateral, true, sgx_test::kNow, b.root_pem);
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().display().rfind("quote: DCAP verify: PCK chain: ", 0), 0u) << v3.error().display();

  // The changes hit separate checks. Cutting to 100 bytes falls below the 436 that precede the
  // signature data, so the quote is too short; 600 bytes clear that limit but no longer agree with
  // the stored length. Byte 64 + 48 is the first of MRENCLAVE, after the 48-byte header and 64
  // bytes into the enclave report, so only the report signature notices it.
  struct Bad {
    std::function<void(std::vector<uint8_t>&)> change;
    std::string error;
  } bad[] = {
      {[](auto& q) { q[0] = 4; }, "quote: DCAP verify: unsupported quote version 4"},
      {[](auto& q) { q[2] = 3; }, "quote: DCAP verify: unsupported attestation key type 3"},
      {[](auto& q) { q[12] ^= 1; }, "quote: DCAP verify: unknown QE vendor"},
      {[](auto& q) { q.resize(600); }, "quote: DCAP verify: quote signature data length does not match"},
      {[](auto& q) { q.resize(100); }, "quote: DCAP verify: quote too short: 100 bytes"},
      {[](auto& q) { q[64 + 48] ^= 1; }, "quote: DCAP verify: enclave report signature mismatch"},
  };
  for (const auto& c : bad) {
    auto q = b.quote;
    c.change(q);
    auto v = qa::verify_quote_with_collateral_at(q, b.collateral, true, sgx_test::kNow, b.root_pem);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().display(), c.error);
  }
}

namespace {

// A fake provisioning certification service in the service's response shapes.
struct FakePcs {
  qa::SgxCollateral c;
  std::string root_crl_body;  // as served
  // Must stay the last member. Its handler captures this and reads the two members above, so they
  // have to exist before it starts and outlive it on destruction.
  velmora::fakes::SimpleHttpServer server;

  explicit FakePcs(qa::SgxCollateral col, std::string root_body = "")
      : c(std::move(col)), root_crl_body(std::move(root_body)),
        server([this](const velmora::fakes::SimpleRequest& r) { return answer(r); }) {}

  // Percent-encodes everything outside the unreserved URL characters. The PEM chains travel in
  // response headers, where a raw line break would end the header.
  static std::string encode(const std::string& s) {
    std::string out;
    const char* hex = "0123456789ABCDEF";
    // The unsigned type matters twice: isalnum must not get a negative value, and the shift below
    // must give an index from 0 to 15. A line feed, 0x0A, becomes hex[0] and hex[10], thus %0A.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') out += static_cast<char>(ch);
      else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  }

  velmora::fakes::SimpleReply answer(const velmora::fakes::SimpleRequest& r) {
    const std::string base = "/sgx/certification/v4";
    // The CRL and TCB paths match by prefix, so whatever query follows gets the same answer; the
    // tests check the query through seen().
    if (r.target.rfind(base + "/pckcrl?", 0) == 0)
      return {200, {{"SGX-PCK-CRL-Issuer-Chain", encode(c.pck_crl_issuer_chain)}}, std::string(c.pck_crl.begin(), c.pck_crl.end())};
    // The signed JSON is spliced in as raw text, since building it through a JSON library could
    // reorder or respace it and spoil the signature.
    if (r.target.rfind(base + "/tcb?fmspc=", 0) == 0)
      return {200,
              {{"TCB-Info-Issuer-Chain", encode(c.tcb_info_issuer_chain)}, {"Content-Type", "application/json"}},
              "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + velmora::core::hex_encode(c.tcb_info_signature) + "\"}"};
    if (r.target == base + "/qe/identity")
      return {200,
              {{"SGX-Enclave-Identity-Issuer-Chain", encode(c.qe_identity_issuer_chain)}},
              "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" +
                  velmora::core::hex_encode(c.qe_identity_signature) + "\"}"};
    // An empty root_crl_body means the DER bytes from the collateral are served.
    if (r.target == base + "/rootcacrl")
      return {200, {}, root_crl_body.empty() ? std::string(c.root_ca_crl.begin(), c.root_ca_crl.end()) : root_crl_body};
    return {404, {}, "not found"};
  }
};

qa::PcsOptions pcs_options(const FakePcs& pcs, std::string_view root_pem, int64_t now) {
  qa::PcsOptions o;
  o.base_url = pcs.server.base_url();
  o.intel_root_pem = root_pem;
  // The clock is replaced too, because the evidence would otherwise be judged at today's date.
  o.now_unix = [now] { return now; };
  return o;
}

}  // namespace

TEST(SgxCollateralFetch, RealQuoteVerifiesThroughAFakeProvisioningService) {
  // The root CRL served as hex text, as the service may.
  FakePcs pcs(real_collateral(), velmora::core::hex_encode(real_collateral().root_ca_crl));
  auto v = qa::verify_sgx_dcap_quote(velmora::core::base64_encode(real_quote()), true,
                                     pcs_options(pcs, qa::pinned::intel_sgx_root_pem(), kInsideWindow));
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->tcb_status, "ConfigurationAndSWHardeningNeeded");
  std::vector<std::string> targets;
  for (const auto& r : pcs.server.seen()) targets.push_back(r.target);
  // Comparing whole vectors fixes the number and order of the requests as well as their text. The
  // FMSPC goes out in upper case, although hex_encode gives lower case.
  EXPECT_EQ(targets, (std::vector<std::string>{"/sgx/certification/v4/pckcrl?ca=processor&encoding=der",
                                               "/sgx/certification/v4/tcb?fmspc=00A067110000",
                                               "/sgx/certification/v4/qe/identity",
                                               "/sgx/certification/v4/rootcacrl"}));
}

TEST(SgxCollateralFetch, FailuresBeforeAnyQuoteCheck) {
  auto b = fixture().build({});
  FakePcs pcs(b.collateral);
  auto ok = qa::verify_sgx_dcap_quote(velmora::core::base64_encode(b.quote), true, pcs_options(pcs, b.root_pem, sgx_test::kNow));
  ASSERT_TRUE(ok) << ok.error().display();
  // The fixture's PCK certificate comes from a platform CA, while the recorded one comes from the
  // processor CA, so this covers the other value of ca.
  EXPECT_EQ(pcs.server.seen()[0].target, "/sgx/certification/v4/pckcrl?ca=platform&encoding=der");

  auto url_safe = qa::verify_sgx_dcap_quote(velmora::core::base64url_encode(b.quote), true,
                                            pcs_options(pcs, b.root_pem, sgx_test::kNow));
  ASSERT_FALSE(url_safe);
  // The URL-safe alphabet is refused while decoding, so the message names quote_b64 and not the
  // DCAP check.
  EXPECT_EQ(url_safe.error().display().rfind("quote: quote_b64: ", 0), 0u) << url_safe.error().display();

  std::string closed;
  {
    FakePcs gone(b.collateral);
    // The server is gone once this block ends, which leaves an address where nothing listens.
    closed = gone.server.base_url();
  }
  qa::PcsOptions o = pcs_options(pcs, b.root_pem, sgx_test::kNow);
  o.base_url = closed;
  auto offline = qa::verify_sgx_dcap_quote(velmora::core::base64_encode(b.quote), true, o);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display().rfind("quote: PCS collateral: GET " + closed + "/sgx/certification/v4/pckcrl", 0), 0u)
      << offline.error().display();

  // The extra path segment makes each target miss the prefixes in answer(), which then replies
  // 404.
  o.base_url = pcs.server.base_url() + "/nowhere";
  auto missing = qa::verify_sgx_dcap_quote(velmora::core::base64_encode(b.quote), true, o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("status code 404"), std::string::npos) << missing.error().display();
}
