/*
 * Tests how a client nonce and an edge identity are bound into 64 bytes of report data, how those
 * bytes are found inside each quote format, and how a whole challenge response is read and
 * checked. The fixtures at the top feed the binding tests, and bound_response builds on them to
 * give a response that passes, which the refusal cases then break. Expected digests, offsets and
 * error texts are written out as literals, so a change in the layout or the wording shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/quorvel-platform/challenge.hpp"

namespace qp = velmora::quorvel_platform;
using qp::EdgeIdentity;
using qp::Measurement;

namespace {

// Each byte holds its own index, so a shifted nonce is visible in the preimage.
std::vector<uint8_t> nonce_0_to_31() {
  std::vector<uint8_t> n(32);
  for (size_t i = 0; i < 32; ++i) n[i] = static_cast<uint8_t>(i);
  return n;
}

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The code hash is written in upper case with white space around it on purpose: tests that use
// this identity also exercise canonicalisation. There is no policy hash.
EdgeIdentity sgx_identity() {
  return {"1.4.2", " " + rep("AB", 32) + "\n", Measurement::mrenclave(rep("22", 32)), rep("11", 32), std::nullopt};
}

// Its code hash and image digest carry a "sha256:" prefix, so they are not plain hex.
// Canonicalisation hashes them into 64 hex characters, and skipping that step makes
// build_preimage_v1 fail, which the Errors test relies on.
EdgeIdentity snp_identity() {
  return {"v2.0.0-rc1", "sha256:" + rep("ab", 32), Measurement::launch(rep("33", 32), "sha256:" + rep("44", 32)),
          rep("11", 32), std::string("policy")};
}

std::string report_data_hex(const EdgeIdentity& id) {
  auto rd = qp::build_report_data_v1(nonce_0_to_31(), id);
  // Records the failure here because the empty string returned on error would satisfy the callers'
  // EXPECT_NE checks.
  EXPECT_TRUE(rd.has_value()) << (rd ? "" : rd.error().display());
  return rd ? velmora::core::hex_encode(*rd) : "";
}

}  // namespace

// Expected values computed independently with Python's hashlib from the documented layout.
TEST(ReportDataBinding, MatchesIndependentVectorsForBothMeasurementKinds) {
  // The report data is 64 bytes: a 32-byte digest, then 32 zero bytes, which are 64 zeros in hex.
  const std::string zeros = rep("00", 32);
  struct Case {
    EdgeIdentity id;
    std::string digest_hex;
  } cases[] = {
      {sgx_identity(), "33d411770152375846695b2815a59803f6e89e0631fec2dc1e736ffa0dec5050"},
      {snp_identity(), "4c6e5e4ed457ab2562004212637bcef099fd6e975f784a89e85a4d1ffdae728f"},
      {{"1.4.2", "", Measurement::mrenclave(rep("22", 32)), rep("11", 32), std::nullopt},
       "0aa8e0dd7975a70b76a5aec121c071029be929ce095f8c32d95e3a9032ce02a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_data_hex(c.id), c.digest_hex + zeros) << c.id.build_version;
}

TEST(ReportDataBinding, PreimageLayoutAndLengths) {
  auto canon_sgx = qp::canonicalize_edge_identity(sgx_identity());
  auto canon_snp = qp::canonicalize_edge_identity(snp_identity());
  ASSERT_TRUE(canon_sgx && canon_snp);
  auto a = qp::build_preimage_v1(nonce_0_to_31(), *canon_sgx);
  auto b = qp::build_preimage_v1(nonce_0_to_31(), *canon_snp);
  ASSERT_TRUE(a && b);
  // Both preimages share 157 bytes, up to and including the kind byte at 156. One 32-byte
  // measurement value makes 189; a launch digest plus an image digest makes 157 + 64 = 221.
  EXPECT_EQ(a->size(), 189u);
  EXPECT_EQ(b->size(), 221u);
  for (const auto* p : {&*a, &*b}) {
    EXPECT_EQ(std::string(p->begin(), p->begin() + 28), "velmora-quorvel-challenge-v1");
    // The label fills bytes 0 to 27 with no terminator or length after it. This 0 is the nonce's
    // first byte, so the nonce ends at 28 + 31 = 59 with value 31, and the TLS key digest starts
    // at 60.
    EXPECT_EQ((*p)[28], 0);
    EXPECT_EQ((*p)[59], 31);
    EXPECT_EQ((*p)[60], 0x11);
  }
  // The kind byte separates the two measurement kinds: 1 for mrenclave, 2 for a launch digest.
  EXPECT_EQ((*a)[156], 1);
  EXPECT_EQ((*b)[156], 2);
  EXPECT_EQ((*a)[124], 0xab);  // code_hash lowered and trimmed, not hashed
}

TEST(ReportDataBinding, CanonicalisationRules) {
  const std::string base = report_data_hex(sgx_identity());
  // Changes one field of a fresh SGX identity and returns the resulting report data, so each check
  // below varies a single thing against base.
  auto with = [](auto change) {
    EdgeIdentity id = sgx_identity();
    change(id);
    return report_data_hex(id);
  };
  // Same value: case and surrounding white space of digests; policy_hash.
  EXPECT_EQ(with([](EdgeIdentity& i) { i.code_hash = rep("ab", 32); }), base);
  // U+3000 is a white space character of three bytes in UTF-8, so trimming has to go beyond ASCII.
  EXPECT_EQ(with([](EdgeIdentity& i) { i.tls_cert_spki_sha256 = "\t" + rep("11", 32) + "\u3000"; }), base);
  // The base identity has no policy hash, so equality here shows that the field is left out of the
  // binding.
  EXPECT_EQ(with([](EdgeIdentity& i) { i.policy_hash = "anything"; }), base);
  // Different value: a prefixed digest is hashed whole; build_version is never trimmed.
  EXPECT_NE(with([](EdgeIdentity& i) { i.code_hash = "sha256:" + rep("ab", 32); }), base);
  EXPECT_NE(with([](EdgeIdentity& i) { i.build_version = " 1.4.2"; }), base);
  EXPECT_NE(with([](EdgeIdentity& i) { i.measurement.value = rep("23", 32); }), base);

  EXPECT_EQ(qp::canonicalize_digest_field(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qp::canonicalize_digest_field("  " + rep("Ab", 32) + " "), rep("ab", 32));
  // 62 hex characters are valid hex but not a 32-byte digest, so the text is hashed like any other
  // string and gives 64 characters.
  EXPECT_EQ(qp::canonicalize_digest_field(rep("ab", 31)).size(), 64u);
  EXPECT_NE(qp::canonicalize_digest_field(rep("ab", 31)), rep("ab", 31));
}

TEST(ReportDataBinding, Errors) {
  EdgeIdentity blank_tls = sgx_identity();
  // Two spaces trim to nothing, and a blank TLS digest is refused instead of being hashed.
  blank_tls.tls_cert_spki_sha256 = "  ";
  auto e1 = qp::build_report_data_v1(nonce_0_to_31(), blank_tls);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().display(), "invalid hex field tls_cert_spki_sha256: empty");

  auto e2 = qp::build_report_data_v1(std::vector<uint8_t>(31), sgx_identity());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().display(), "nonce must be exactly 32 bytes, got 31");

  // Without canonicalisation the hex checks surface, in field order.
  EdgeIdentity raw = snp_identity();
  auto e3 = qp::build_preimage_v1(nonce_0_to_31(), raw);
  ASSERT_FALSE(e3);
  // rfind(text, 0) == 0 means "starts with": the decoder's own detail after the colon is left
  // open.
  EXPECT_EQ(e3.error().display().rfind("invalid hex field code_hash: ", 0), 0u) << e3.error().display();
  // Valid hex of the wrong length gets its own message, unlike the undecodable text above. Once
  // code_hash is right, the next failure is the prefixed image digest.
  raw.code_hash = rep("ab", 31);
  auto e4 = qp::build_preimage_v1(nonce_0_to_31(), raw);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().display(), "hex field code_hash must decode to 32 bytes");
  raw.code_hash = rep("ab", 32);
  auto e5 = qp::build_preimage_v1(nonce_0_to_31(), raw);
  ASSERT_FALSE(e5);
  EXPECT_EQ(e5.error().display().rfind("invalid hex field measurement.image_digest: ", 0), 0u);

  EXPECT_EQ(qp::PlatformError::from(e2.error()).display(), "attestation failed: nonce must be exactly 32 bytes, got 31");
}

TEST(ReportDataBinding, MatchRequiresExactly64EqualBytes) {
  auto rd = *qp::build_report_data_v1(nonce_0_to_31(), sgx_identity());
  std::vector<uint8_t> v(rd.begin(), rd.end());
  // The result wraps a bool, and a mismatch is a false value, not an error. Without the
  // dereference the check would only show that no error occurred.
  EXPECT_TRUE(*qp::report_data_matches_v1(nonce_0_to_31(), sgx_identity(), v));
  auto longer = v;
  longer.push_back(0);
  EXPECT_FALSE(*qp::report_data_matches_v1(nonce_0_to_31(), sgx_identity(), longer));
  EXPECT_FALSE(*qp::report_data_matches_v1(nonce_0_to_31(), sgx_identity(), std::span(v).first(63)));
  // The first and last byte of the digest and of the zero tail: flipping one bit in the tail must
  // fail too, so all 64 bytes count.
  for (size_t i : {0u, 31u, 32u, 63u}) {
    auto flipped = v;
    flipped[i] ^= 1;
    EXPECT_FALSE(*qp::report_data_matches_v1(nonce_0_to_31(), sgx_identity(), flipped)) << i;
  }
}

TEST(QuoteLocators, OffsetsLengthsAndVersions) {
  auto b64 = [](std::vector<uint8_t> b) { return velmora::core::base64_encode(b); };
  // Writes 1 to 64 from offset `at`, so reading 1 first and 64 last proves the exact position; a
  // start one byte late would give 2. The buffers below end right after the field, for example 80
  // + 64 = 144, and are thus the shortest accepted.
  auto marked = [](size_t len, size_t at) {
    std::vector<uint8_t> b(len);
    for (size_t i = 0; i < 64 && at + i < len; ++i) b[at + i] = static_cast<uint8_t>(i + 1);
    return b;
  };
  auto snp = qp::snp_report_reportdata(b64(marked(144, 80)));
  ASSERT_TRUE(snp);
  EXPECT_EQ((*snp)[0], 1);
  EXPECT_EQ((*snp)[63], 64);
  // White space around the quote's base64 text is tolerated.
  auto sgx = qp::sgx_report_reportdata(" " + b64(marked(384, 320)) + "\n");
  ASSERT_TRUE(sgx);
  EXPECT_EQ((*sgx)[63], 64);
  auto dcap_bytes = marked(432, 368);
  // The version is a little-endian 16-bit number at the start, so a low byte of 3 gives version 3.
  // The case {3, 1} below reads as 3 + 256 = 259.
  dcap_bytes[0] = 3;
  auto dcap = qp::sgx_dcap_quote_reportdata(b64(dcap_bytes));
  ASSERT_TRUE(dcap);
  EXPECT_EQ((*dcap)[0], 1);

  // Each input sits at a limit: 143 and 383 bytes are one short, and a single byte cannot hold the
  // DCAP version. Four bytes with version 4 fail on the version while version 3 fails on the
  // length, so the version is checked first.
  struct Bad {
    std::expected<std::array<uint8_t, 64>, std::string> got;
    std::string text;
  } bad[] = {
      {qp::snp_report_reportdata(b64(std::vector<uint8_t>(143))), "SNP report too short: 143 bytes"},
      {qp::sgx_report_reportdata(b64(std::vector<uint8_t>(383))), "SGX REPORT too short: 383 bytes"},
      {qp::sgx_dcap_quote_reportdata(b64({3})), "DCAP quote too short"},
      {qp::sgx_dcap_quote_reportdata(b64({4, 0, 0, 0})), "unsupported DCAP quote version 4 (want 3)"},
      {qp::sgx_dcap_quote_reportdata(b64({3, 0, 0, 0})), "DCAP quote too short for report_data: 4 bytes"},
      {qp::sgx_dcap_quote_reportdata(b64({3, 1})), "unsupported DCAP quote version 259 (want 3)"},
  };
  for (const auto& c : bad) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_EQ(c.got.error(), c.text);
  }
  // "_" belongs to the URL-safe alphabet; quotes must use the standard one.
  auto undecodable = qp::snp_report_reportdata("AAAA_A==");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().rfind("quote_b64 decode: ", 0), 0u);
}

namespace {

// A response whose SNP-shaped quote carries the right binding for nonce_0_to_31().
qp::AttestationChallengeResponse bound_response() {
  qp::AttestationChallengeResponse r;
  r.schema_version = 1;
  r.report_data_version = 1;
  r.edge = snp_identity();
  r.challenge_nonce_b64 = velmora::core::base64url_encode(nonce_0_to_31());
  r.quote_format = qp::QuoteFormat::SnpReport;
  // Everything outside report_data stays zero and the response still passes, so these tests cover
  // the binding and not the rest of the report.
  std::vector<uint8_t> report(1184);
  auto rd = *qp::build_report_data_v1(nonce_0_to_31(), r.edge);
  // 80 is the offset at which snp_report_reportdata looks for the field.
  std::copy(rd.begin(), rd.end(), report.begin() + 80);
  r.quote_b64 = velmora::core::base64_encode(report);
  return r;
}

}  // namespace

TEST(VerifyChallengeReportData, EachStepRefusesWithItsText) {
  ASSERT_TRUE(qp::verify_challenge_report_data(nonce_0_to_31(), bound_response()));

  using Change = void (*)(qp::AttestationChallengeResponse&);
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture anything.
    Change change;
    // The text after "attestation failed: ". The first case also breaks the nonce, which shows
    // that the schema version is checked before it. A nonce takes neither padding nor white space,
    // and one of 31 bytes is a mismatch, not a decoding error. Read as a DCAP quote, the zero
    // start of the SNP report gives version 0. The bare image digest differs from the prefixed one
    // because the latter is hashed whole.
    std::string text;
  } cases[] = {
      {[](auto& r) { r.schema_version = 2; r.challenge_nonce_b64 = "!"; }, "unsupported schema_version 2"},
      {[](auto& r) { r.report_data_version = 0; }, "unsupported report_data_version 0"},
      {[](auto& r) { r.challenge_nonce_b64 += "="; }, "challenge_nonce_b64: "},
      {[](auto& r) { r.challenge_nonce_b64 = " " + r.challenge_nonce_b64; }, "challenge_nonce_b64: "},
      {[](auto& r) { r.challenge_nonce_b64 = velmora::core::base64url_encode(std::vector<uint8_t>(32, 7)); },
       "challenge_nonce_b64 does not match client nonce"},
      {[](auto& r) { r.challenge_nonce_b64 = velmora::core::base64url_encode(std::vector<uint8_t>(31)); },
       "challenge_nonce_b64 does not match client nonce"},
      {[](auto& r) { r.quote_b64 = velmora::core::base64_encode(std::vector<uint8_t>(100)); },
       "SNP report too short: 100 bytes"},
      {[](auto& r) { r.quote_format = qp::QuoteFormat::SgxDcapEcdsa; }, "unsupported DCAP quote version 0 (want 3)"},
      {[](auto& r) { r.edge.tls_cert_spki_sha256 = ""; }, "invalid hex field tls_cert_spki_sha256: empty"},
      {[](auto& r) { r.edge.build_version += " "; }, "report_data does not match recomputed binding"},
      {[](auto& r) { r.edge.measurement.image_digest = rep("44", 32); }, "report_data does not match recomputed binding"},
  };
  for (const auto& c : cases) {
    // A fresh response for each case, so that one change never hides behind another.
    auto r = bound_response();
    c.change(r);
    auto v = qp::verify_challenge_report_data(nonce_0_to_31(), r);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().display().rfind("attestation failed: " + c.text, 0), 0u) << v.error().display();
  }
}

TEST(ChallengeResponseReader, ReadsTheEdgeAnswer) {
  // Members come in mixed order, unknown ones ("extra", "x") are skipped, a null policy hash reads
  // as absent, and trailing white space is allowed.
  const std::string text = R"({"quote_b64":"AAAA","schema_version":1,"report_data_version":1,"extra":[1,{"a":1}],
    "edge":{"build_version":"1.0","code_hash":"c","tls_cert_spki_sha256":"t","policy_hash":null,
            "measurement":{"image_digest":"i","kind":"launch_digest","launch_digest":"l","x":1}},
    "challenge_nonce_b64":"n","quote_format":"snp_report"}  )";
  auto r = qp::AttestationChallengeResponse::parse(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->edge.measurement, Measurement::launch("l", "i"));
  EXPECT_FALSE(r->edge.policy_hash);
  EXPECT_EQ(r->quote_format, qp::QuoteFormat::SnpReport);
  // The kind comes first and the image digest last. This is not alphabetical, so a JSON type that
  // sorts its keys would fail here.
  EXPECT_EQ(r->edge.measurement.to_json().dump(), R"({"kind":"launch_digest","launch_digest":"l","image_digest":"i"})");
  EXPECT_EQ(Measurement::mrenclave("v").to_json().dump(), R"({"kind":"mrenclave","value":"v"})");

  // The same record as an array of its values in declared order.
  auto arr = qp::AttestationChallengeResponse::parse(
      R"([1,1,["b","c",{"kind":"mrenclave","value":"v"},"t","p"],"n","sgx_report","q"])");
  ASSERT_TRUE(arr) << arr.error();
  // The fifth value of the inner array; the measurement is third, ahead of the TLS digest, and
  // stays an object even in this form.
  EXPECT_EQ(arr->edge.policy_hash, "p");
  EXPECT_EQ(arr->quote_format, qp::QuoteFormat::SgxReport);
}

TEST(ChallengeResponseReader, RefusesMalformedAnswers) {
  const std::string edge = R"({"build_version":"b","code_hash":"c","tls_cert_spki_sha256":"t","measurement":{"kind":"mrenclave","value":"v"}})";
  auto doc = [&](std::string fields) { return "{" + fields + "}"; };
  // All members but the two version numbers, so each case can supply, omit or spoil those by
  // itself.
  const std::string rest = R"("edge":)" + edge + R"(,"challenge_nonce_b64":"n","quote_format":"snp_report","quote_b64":"q")";
  struct Case {
    std::string text;
    // Only the start of the message is compared, since parser errors go on with a position.
    // 4294967296 is 2^32, one past the largest u32, and must be refused instead of wrapping to 0.
    // The repeated build_version sits in the nested edge object and is reported ahead of the
    // members missing around it.
    std::string error_start;
  } cases[] = {
      {doc(rest), "missing field `schema_version`"},
      {doc(R"("schema_version":1,)" + rest), "missing field `report_data_version`"},
      {doc(R"("schema_version":1,"report_data_version":1,"quote_b64":"q")"), "missing field `edge`"},
      {doc(R"("schema_version":4294967296,"report_data_version":1,)" + rest), "invalid value: integer `4294967296`, expected u32"},
      {doc(R"("schema_version":-1,"report_data_version":1,)" + rest), "invalid value: integer `-1`, expected u32"},
      {doc(R"("schema_version":"1","report_data_version":1,)" + rest), "invalid type: string \"1\", expected u32"},
      {doc(R"("schema_version":1,"schema_version":1,"report_data_version":1,)" + rest), "duplicate field `schema_version`"},
      {doc(R"("schema_version":1,"report_data_version":1,)" + rest) + " x", "parse error"},
      {doc(R"("schema_version":1,"report_data_version":1,"edge":)" + edge +
           R"(,"challenge_nonce_b64":"n","quote_format":"tdx","quote_b64":"q")"),
       "unknown variant `tdx`, expected one of `sgx_dcap_ecdsa`, `sgx_report`, `snp_report`"},
      {doc(R"("schema_version":1,"report_data_version":1,"edge":{"build_version":"b","code_hash":"c","tls_cert_spki_sha256":"t","measurement":{"value":"v"}},"challenge_nonce_b64":"n","quote_format":"snp_report","quote_b64":"q")"),
       "missing field `kind`"},
      {doc(R"("schema_version":1,"report_data_version":1,"edge":{"build_version":"b","code_hash":"c","tls_cert_spki_sha256":"t","measurement":{"kind":"tdx","value":"v"}},"challenge_nonce_b64":"n","quote_format":"snp_report","quote_b64":"q")"),
       "unknown variant `tdx`"},
      {doc(R"("schema_version":1,"report_data_version":1,"edge":{"build_version":"b","build_version":"b"}})"),
       "duplicate field `build_version`"},
      {"[1,1]", "invalid length 2, expected struct AttestationChallengeResponse with 6 elements"},
      // Deep nesting under a key nobody reads, or anywhere: refused before a tree exists (the
      // copy of such a tree would overflow the thread's stack).
      {doc(R"("schema_version":1,"report_data_version":1,"ignored":)" + rep("[", 150000) + rep("]", 150000) + "," + rest),
       "recursion limit exceeded"},
      {rep("{\"a\":", 600) + "1" + rep("}", 600), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = qp::AttestationChallengeResponse::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error() << "\n  for " << c.text;
  }
}

TEST(ChallengeRequest, BodyCarriesUnpaddedUrlSafeNonce) {
  // 32 bytes are 256 bits, which need 43 characters of 6 bits; padded base64 would add one "=" to
  // reach 44.
  EXPECT_EQ(qp::challenge_request_body(std::vector<uint8_t>(32)), R"({"nonce_b64":")" + std::string(43, 'A') + "\"}");
}
