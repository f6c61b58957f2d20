/*
 * Checks the verification of AMD SEV-SNP attestation reports, first on a recorded Milan report
 * with its VCEK certificate and then on reports and certificates issued by a local fixture.
 * Recorded evidence is held against the pinned AMD roots, while fixture evidence needs the
 * fixture's own anchors passed in. Nearly every test feeds an encoded report and a DER certificate
 * to verify_snp_quote_with_collateral and compares either the extracted claims or the error text.
 * That text tells which step refused, so many cases are built to be sound up to the one step they
 * aim at. The last test covers the helpers for base64, URLs, cache names and launch digests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "snp_fixture.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"

namespace qa = velmora::quorvel_attest;
using qa::SnpProduct;
using snp_test::ReportRecipe;
using snp_test::SnpFixture;
using velmora::core::base64_encode;

namespace {

std::vector<uint8_t> milan_report() { return snp_test::read_file(snp_test::data_path("snp/milan-report.bin")); }
std::vector<uint8_t> milan_vcek() { return snp_test::read_file(snp_test::data_path("snp/milan-vcek.der")); }

// Built on the first call and then shared by the tests that ask for it. Tests that need altered
// anchors change a copy, because a change to the shared object would reach whichever tests run
// later.
SnpFixture& fixture() {
  static SnpFixture f;
  return f;
}

}  // namespace

// Passing no anchors and no time leaves both at their defaults, so this test depends on the pinned
// chain as well as on the recorded files.
TEST(SnpRealEvidence, MilanReportVerifiesAgainstPinnedMilanChain) {
  auto report = milan_report();
  // An SNP report has a fixed size of 1184 bytes. Asserting it first makes a missing or cut test
  // file fail here and not as a puzzling verification error.
  ASSERT_EQ(report.size(), 1184u);
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(report), milan_vcek(), true);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->product, "Milan");
  // The measurement is 48 bytes, so it appears as 96 lowercase hex digits. The report data below
  // is 64 bytes and appears as 128 digits.
  EXPECT_EQ(v->launch_measurement,
            "7a1e5c266c0108dbc9bb94fa926951320940915d0aafb42464bd88b579ea158d3e1a0dc39b2c60bd95b9c480cd81841f");
  EXPECT_EQ(v->report_data,
            "d447b55d197491bfe15cf298f9de9986b7a7c4be2468b4f6e2d53b71d7c645810b0f2cdfca0040433be063fc1a8293f0"
            "f3f8dae7b79fecb3d1cd82bd6a93ebfd");
  // Only the first 8 bytes of the chip id are compared by value. The next line checks the full
  // length, 64 bytes or 128 hex digits.
  EXPECT_EQ(v->chip_id.substr(0, 16), "d49554ec717f4e5b");
  EXPECT_EQ(v->chip_id.size(), 128u);
  EXPECT_FALSE(v->policy_debug);
  EXPECT_EQ(v->guest_svn, 0u);
  // By the CPUID rule alone this version-2 report would be taken for Genoa.
  EXPECT_EQ(qa::snp_product_name(*qa::parse_snp_report(report)), "Genoa");
  // The canonical digest has 64 hex digits where the measurement it is made from has 96, so the
  // two strings can't stand in for each other.
  EXPECT_EQ(qa::challenge_canonical_launch_digest(v->launch_measurement),
            "5e03d1e0bbfeb29d18074dd7408f1f1a46bf49864b6e8072b86e3ea40dfb94a8");
}

// Flips the lowest bit of one byte at a time. The signed body ends at 0x2A0 and the signature's R
// and S take 72 bytes each, so 0x2A0 + 0x90 = 0x330 is the end of the range. The bytes after that
// are left out because the signature does not cover them.
TEST(SnpRealEvidence, AnyFlippedByteInTheSignedRangeOrSignatureFails) {
  const auto report = milan_report();
  const auto vcek = milan_vcek();
  int accepted = 0;
  for (size_t i = 0; i < 0x330; ++i) {
    // A fresh copy per round keeps exactly one byte changed. Without it the flips would pile up
    // and a later refusal would say nothing about byte i.
    auto forged = report;
    forged[i] ^= 0x01;
    // Debug rejection is off here, so the debug policy bit can't be what refuses a changed report.
    if (qa::verify_snp_quote_with_collateral(base64_encode(forged), vcek, false)) {
      ++accepted;
      // ADD_FAILURE does not stop the test, so one run lists each offending offset instead of just
      // the first.
      ADD_FAILURE() << "byte " << i << " flipped still verifies";
    }
  }
  EXPECT_EQ(accepted, 0);
  // A flipped bit in the certificate's signed part breaks the chain.
  auto bad_vcek = vcek;
  bad_vcek[200] ^= 0x01;
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(report), bad_vcek, true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, qa::AttestError::Kind::Quote);
}

// A report may come as standard base64, with blanks around it, as unpadded base64url, or inside a
// JSON wrapper that is itself encoded in either alphabet. All five forms must lead to the same
// verified product.
TEST(SnpRealEvidence, EveryAcceptedEvidenceFormVerifiesAlike) {
  const auto report = milan_report();
  std::string std_b64 = base64_encode(report);
  std::string url_b64 = velmora::core::base64url_encode(report);
  // The report inside the wrapper is base64url while the wrapper around it is encoded again below,
  // so two decoding steps are exercised. The claims member is extra content that must not disturb
  // the reading.
  nlohmann::json wrapper = {{"v", 2}, {"kind", "sev-snp"}, {"report_b64", url_b64}, {"claims", {{"x", 1}}}};
  const std::string wrapper_text = wrapper.dump();
  const std::vector<uint8_t> wrapper_bytes(wrapper_text.begin(), wrapper_text.end());
  for (const std::string& form : {std_b64, "  " + std_b64 + "\n", url_b64, base64_encode(wrapper_text),
                                  velmora::core::base64url_encode(wrapper_bytes)}) {
    auto v = qa::verify_snp_quote_with_collateral(form, milan_vcek(), true);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->product, "Milan");
  }
  // The raw report comes back in standard base64 even though the wrapper held it as base64url.
  // Callers get one spelling whatever form the evidence had.
  EXPECT_EQ(*qa::raw_snp_report_b64(base64_encode(wrapper.dump())), std_b64);
}

// Verification takes the time as its last argument, which lets the test stand on the exact edges
// of the period. Both edges belong to it: 1680549823 and 1901474623 verify, while one second
// outside either is refused. At the 2050 time the VCEK has expired too, yet the error names the
// ARK, so the root's expiry is the one reported.
TEST(SnpRealEvidence, CertificatesCountOnlyInsideTheirValidityPeriods) {
  // The Milan VCEK is valid from 2023-04-03T19:23:43Z to 2030-04-03T19:23:43Z.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto at = [](int64_t unix) { return system_clock::time_point(seconds(unix)); };
  struct Case {
    int64_t unix;
    std::string error;  // "" = verifies
  } cases[] = {
      {1680549823, ""},                                                  // its first second
      {1750000000, ""},                                                  // 2025
      {1680549822, "quote: SNP VCEK/chain verify: VCEK is not yet valid"},  // a second before
      {1901474623, ""},                                                  // its last second
      {1901474624, "quote: SNP VCEK/chain verify: VCEK has expired"},       // a second after
      {2524608000, "quote: SNP VCEK/chain verify: ARK has expired"},        // 2050: the roots too
  };
  for (const auto& c : cases) {
    auto v = qa::verify_snp_quote_with_collateral(base64_encode(milan_report()), milan_vcek(), true,
                                                  qa::SnpTrustAnchors::pinned(), at(c.unix));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(v) << c.unix << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v) << c.unix;
      EXPECT_EQ(v.error().display(), c.error) << c.unix;
    }
  }
}

// Each expected text is only the start of the error, because what follows can come from a decoder
// or parser. A wrapper with another version or kind is not reported as a bad wrapper: its JSON
// bytes are taken for a raw report and fail there. A report_b64 that is a number counts as
// missing, just like an absent one.
TEST(SnpEvidenceForms, RefusalsWithTheirTexts) {
  const auto report_b64url = velmora::core::base64url_encode(milan_report());
  auto wrap = [](nlohmann::json j) { return base64_encode(j.dump()); };
  struct Case {
    std::string quote;
    std::string error;
  } cases[] = {
      {"not base64 at all!", "quote: quote_b64: "},
      {wrap({{"v", 1}, {"kind", "sev-snp"}, {"report_b64", report_b64url}}), "quote: parse SNP report: "},
      {wrap({{"v", 2}, {"kind", "sev-snp-v2"}, {"report_b64", report_b64url}}), "quote: parse SNP report: "},
      {wrap({{"v", 2}, {"kind", "sev-snp"}}), "quote: wrapper missing report_b64"},
      {wrap({{"v", 2}, {"kind", "sev-snp"}, {"report_b64", 5}}), "quote: wrapper missing report_b64"},
      {wrap({{"v", 2}, {"kind", "sev-snp"}, {"report_b64", "%%%"}}), "quote: report_b64: "},
      {base64_encode(std::vector<uint8_t>(1183)), "quote: parse SNP report: report is 1183 bytes, expected 1184"},
  };
  for (const auto& c : cases) {
    auto v = qa::verify_snp_quote_with_collateral(c.quote, milan_vcek(), true);
    ASSERT_FALSE(v) << c.error;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with the expected prefix.
    EXPECT_EQ(v.error().display().rfind(c.error, 0), 0u) << v.error().display();
  }
  // The bytes are a well-framed DER SEQUENCE of length 3 whose content is no certificate. The
  // report is the good one, so the refusal must come from parsing the VCEK.
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(milan_report()), std::vector<uint8_t>{0x30, 0x03, 1, 2, 3}, true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display().rfind("quote: VCEK parse: ", 0), 0u) << v.error().display();
}

// A version 3 report names its processor by CPUID family and model, and that choice fixes which
// roots the VCEK must chain to. Family 0x19 gives Milan for models 0x01 and 0x0F and Genoa for
// 0x11, family 0x1A gives Turin, and family 0x17 falls back to Genoa. Version 2 carries no CPUID,
// so the same zero family and model verify as any of the three, depending on who issued the VCEK.
TEST(SnpOwnRoots, ProductRuleAndChainPerGeneration) {
  auto& f = fixture();
  struct Case {
    uint32_t version;
    uint8_t family, model;
    SnpProduct vcek_from;
    std::string product;  // "" = must fail at the chain
  } cases[] = {
      {3, 0x19, 0x01, SnpProduct::Milan, "Milan"},
      {3, 0x19, 0x0F, SnpProduct::Milan, "Milan"},
      {3, 0x19, 0x11, SnpProduct::Genoa, "Genoa"},
      {3, 0x1A, 0x02, SnpProduct::Turin, "Turin"},
      {3, 0x17, 0x01, SnpProduct::Genoa, "Genoa"},  // another family: Genoa
      {3, 0x19, 0x11, SnpProduct::Milan, ""},       // CPUID says Genoa: a Milan VCEK does not chain
      {3, 0x1A, 0x00, SnpProduct::Genoa, ""},
      {2, 0, 0, SnpProduct::Milan, "Milan"},        // no CPUID: the VCEK's issuer decides
      {2, 0, 0, SnpProduct::Turin, "Turin"},
      {2, 0, 0, SnpProduct::Genoa, "Genoa"},
  };
  for (const auto& c : cases) {
    ReportRecipe recipe;
    recipe.version = c.version;
    recipe.family = c.family;
    recipe.model = c.model;
    // The report's generation and the VCEK's issuer are set independently, which is how the
    // mismatching rows arise.
    auto v = qa::verify_snp_quote_with_collateral(base64_encode(f.report(recipe)), f.vcek_der(c.vcek_from), true,
                                                   f.anchors());
    if (c.product.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display().rfind("quote: SNP VCEK/chain verify: ", 0), 0u) << v.error().display();
    } else {
      ASSERT_TRUE(v) << v.error().display() << " for family " << int(c.family);
      EXPECT_EQ(v->product, c.product);
      // No row sets a guest SVN, so 7 is what the recipe puts in by default. It differs from the 0
      // in the recorded report.
      EXPECT_EQ(v->guest_svn, 7u);
    }
  }
  // The pinned AMD roots refuse our test VCEK.
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(f.report({})), f.vcek_der(SnpProduct::Milan), true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display().rfind("quote: SNP VCEK/chain verify: ", 0), 0u);
}

// Each row builds the report from one recipe and the VCEK from another that differs in a single
// value. The certificate still chains and its key still signs the report, so only the comparison
// of chip id and TCB levels can refuse it.
TEST(SnpOwnRoots, TheVcekMustBeTheReportsChipAtItsTcb) {
  // A VCEK that chains is not enough: its key signs anything, so it must name this report's
  // chip and TCB.
  auto& f = fixture();
  // Starts from the default recipe and applies one change, so a row shows just the value that
  // differs. An empty recipe in a row stands for the unchanged defaults.
  auto differs = [](auto change) {
    ReportRecipe r;
    change(r);
    return r;
  };
  struct Case {
    SnpProduct product;
    ReportRecipe report, vcek;
    // The first number in a level error is the certificate's and the one in brackets is the
    // report's. With bl = 4 in the VCEK and the default 3 in the report, the text reads "blSPL 4
    // ... (3)".
    std::string error;
  } cases[] = {
      {SnpProduct::Milan, {}, differs([](ReportRecipe& r) { r.fill = 0x11; }),
       "VCEK hwID does not match the report's CHIP_ID"},
      {SnpProduct::Milan, {}, differs([](ReportRecipe& r) { r.bl = 4; }),
       "VCEK blSPL 4 does not match the report's REPORTED_TCB (3)"},
      {SnpProduct::Milan, {}, differs([](ReportRecipe& r) { r.tee = 1; }),
       "VCEK teeSPL 1 does not match the report's REPORTED_TCB (0)"},
      {SnpProduct::Milan, {}, differs([](ReportRecipe& r) { r.snp = 22; }),
       "VCEK snpSPL 22 does not match the report's REPORTED_TCB (8)"},
      {SnpProduct::Milan, {}, differs([](ReportRecipe& r) { r.ucode = 213; }),
       "VCEK ucodeSPL 213 does not match the report's REPORTED_TCB (115)"},
      // Turin keeps its levels in other bytes and has one more.
      {SnpProduct::Turin, differs([](ReportRecipe& r) { r.family = 0x1A; }),
       differs([](ReportRecipe& r) { r.family = 0x1A, r.fmc = 2; }),
       "VCEK fmcSPL 2 does not match the report's REPORTED_TCB (1)"},
      {SnpProduct::Turin, differs([](ReportRecipe& r) { r.family = 0x1A; }),
       differs([](ReportRecipe& r) { r.family = 0x1A, r.snp = 9; }),
       "VCEK snpSPL 9 does not match the report's REPORTED_TCB (8)"},
      {SnpProduct::Turin, differs([](ReportRecipe& r) { r.family = 0x1A; }),
       differs([](ReportRecipe& r) { r.family = 0x1A, r.fill = 0x12; }),
       "VCEK hwID does not match the report's CHIP_ID"},
  };
  for (const auto& c : cases) {
    const std::string report = base64_encode(f.report(c.report));
    auto v = qa::verify_snp_quote_with_collateral(report, f.vcek_der(c.product, c.vcek), true, f.anchors());
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().display(), "quote: SNP VCEK/chain verify: " + c.error);
    // The VCEK issued for that very report verifies it.
    auto own = qa::verify_snp_quote_with_collateral(report, f.vcek_der(c.product, c.report), true, f.anchors());
    EXPECT_TRUE(own) << own.error().display();
  }
  // A VCEK without AMD's extensions names no chip.
  auto& g = f.gen(SnpProduct::Milan);
  // This certificate is issued by the right ASK key for the same VCEK key, so the lack of the
  // extensions is all that is left to refuse.
  velmora::testpki::CertRecipe bare{{{"CN", "SEV-VCEK"}}, 8};
  // Without PSS the certificate would be refused for its signature scheme and the extension check
  // would not be what answers.
  bare.pss = true;
  auto plain = velmora::testpki::issue(bare, f.vcek_key(), g.ask.get(), g.ask_key.get());
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(f.report({})), velmora::testpki::der(plain.get()), true,
                                                f.anchors());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "quote: SNP VCEK/chain verify: VCEK has no hwID extension");
}

// The debug bit is refused only when the caller asks for that, but the migration agent bit is
// refused whatever the caller asks. Both refusals are policy errors, unlike the quote errors for
// bad evidence.
TEST(SnpOwnRoots, PolicyBits) {
  auto& f = fixture();
  auto run = [&](uint64_t policy, bool reject_debug) {
    ReportRecipe s;
    s.policy = policy;
    return qa::verify_snp_quote_with_collateral(base64_encode(f.report(s)), f.vcek_der(SnpProduct::Milan),
                                                reject_debug, f.anchors());
  };
  auto debug_refused = run(0x30000 | qa::kSnpPolicyDebug, true);
  ASSERT_FALSE(debug_refused);
  EXPECT_EQ(debug_refused.error(), qa::AttestError::policy("SNP report has debug policy bit set"));
  auto debug_allowed = run(0x30000 | qa::kSnpPolicyDebug, false);
  ASSERT_TRUE(debug_allowed);
  // Allowing debug does not hide it: the claim still says the bit was set, so a caller can decide
  // for itself.
  EXPECT_TRUE(debug_allowed->policy_debug);
  for (bool reject : {true, false}) {
    auto ma = run(0x30000 | qa::kSnpPolicyMigrateMa, reject);
    ASSERT_FALSE(ma);
    EXPECT_EQ(ma.error().display(), "policy: SNP report allows migration agent (policy MIGRATE_MA)");
  }
}

TEST(SnpOwnRoots, ForgedSignaturesAndBrokenAnchors) {
  auto& f = fixture();
  // The key is on the same curve as a real VCEK key, so the signature is well formed and fails
  // only because the certificate holds a different public key.
  auto other_key = velmora::testpki::ec_key("P-384");
  auto by_other = qa::verify_snp_quote_with_collateral(base64_encode(f.report({}, other_key.get())),
                                                       f.vcek_der(SnpProduct::Milan), true, f.anchors());
  ASSERT_FALSE(by_other);
  EXPECT_EQ(by_other.error().display(), "quote: SNP VCEK/chain verify: report signature mismatch");

  // A VCEK signed by the right ASK key but with PKCS#1 v1.5 instead of PSS.
  auto& g = f.gen(SnpProduct::Milan);
  velmora::testpki::CertRecipe recipe{{{"CN", "SEV-VCEK"}}, 9};
  auto pkcs1 = velmora::testpki::issue(recipe, f.vcek_key(), g.ask.get(), g.ask_key.get());
  auto v = qa::verify_snp_quote_with_collateral(base64_encode(f.report({})), velmora::testpki::der(pkcs1.get()), true,
                                                f.anchors());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "quote: SNP VCEK/chain verify: VCEK is not signed with RSASSA-PSS");

  // The anchors are changed in a local copy, and the shared fixture keeps its good ones for the
  // other tests.
  qa::SnpTrustAnchors broken = f.anchors();
  broken.milan.ark_pem = "garbage";
  auto a = qa::verify_snp_quote_with_collateral(base64_encode(f.report({})), f.vcek_der(SnpProduct::Milan), true, broken);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display().rfind("quote: Milan ARK: ", 0), 0u) << a.error().display();
  // Starting again from the fixture's anchors undoes the Milan change, so the next error can come
  // only from the Turin ASK.
  broken = f.anchors();
  broken.turin.ask_pem = "";
  ReportRecipe turin;
  // Family 0x1A makes the report a Turin one, which is what brings the broken Turin anchor into
  // use.
  turin.family = 0x1A;
  auto b = qa::verify_snp_quote_with_collateral(base64_encode(f.report(turin)), f.vcek_der(SnpProduct::Turin), true, broken);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display().rfind("quote: Turin ASK: ", 0), 0u) << b.error().display();
}

// The four bytes encode to "+/+/AQ==", which uses both characters that differ between the
// alphabets and ends in padding. Base64url may come with full, partial or no padding, and blanks
// around the text are dropped.
TEST(SnpHelpers, Base64FormsUrlAndLaunchDigest) {
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01};
  for (std::string text : {"+/+/AQ==", "-_-_AQ", "-_-_AQ==", " -_-_AQ=\t"}) {
    auto d = qa::decode_b64_flexible(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, bytes) << text;
  }
  // The standard alphabet needs its padding. The next text leaves a single last character, which
  // holds 6 bits and can't make a byte, and the third mixes the two alphabets.
  EXPECT_FALSE(qa::decode_b64_flexible("+/+/AQ"));
  EXPECT_FALSE(qa::decode_b64_flexible("-_-_A"));
  EXPECT_FALSE(qa::decode_b64_flexible("-_+_AQ"));

  auto r = qa::parse_snp_report(fixture().report({}));
  ASSERT_TRUE(r);
  // The levels are decimal and padded to at least two digits, so 3 becomes 03 while 115 keeps its
  // three. A Milan address has no fmcSPL.
  EXPECT_EQ(qa::kds_vcek_url("https://kds.example", SnpProduct::Milan, *r),
            "https://kds.example/vcek/v1/Milan/" + velmora::core::hex_encode(r->chip_id) +
                "?blSPL=03&teeSPL=00&snpSPL=08&ucodeSPL=115");
  // The characters : / . ? = and & each become one underscore, so "://" turns into three. The name
  // then has no path separator left and stays a single file name.
  EXPECT_EQ(qa::kds_cache_file_name("https://a.b/vcek/v1/Milan/ab?x=01&y=2"), "https___a_b_vcek_v1_Milan_ab_x_01_y_2");

  const std::string m = "7a1e5c266c0108dbc9bb94fa926951320940915d0aafb42464bd88b579ea158d3e1a0dc39b2c60bd95b9c480cd81841f";
  std::string upper = m;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Case and surrounding blanks must not change the canonical digest, or the same measurement
  // copied from two sources would compare as different.
  EXPECT_EQ(qa::challenge_canonical_launch_digest(" " + upper + "\n"), qa::challenge_canonical_launch_digest(m));
}
