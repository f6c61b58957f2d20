// Trust documents without the network: signatures over exact bytes, the edge manifest's checks
// and release matching, timestamps, the ceremony allowlist, golden rows, checksum lists, tags.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/quorvel_world.hpp"
#include "velmora/quorvel-attest/ceremony.hpp"
#include "velmora/quorvel-attest/github_release.hpp"
#include "velmora/quorvel-attest/golden.hpp"
#include "velmora/quorvel-attest/manifest.hpp"
#include "velmora/quorvel-attest/verify.hpp"

namespace qa = velmora::quorvel_attest;
namespace qp = velmora::quorvel_platform;
using nlohmann::ordered_json;
using velmora::fakes::TestSigner;

namespace {

// One key pair serves the whole test program. The contexts from ctx_at carry its public half, so
// documents signed here verify there.
const TestSigner& signer() {
  static TestSigner s;
  return s;
}

// Gives the code under test a frozen clock. The time is captured by value, so each context keeps
// its own and tests can compare two moments side by side.
qa::AttestContext ctx_at(int64_t now) {
  qa::AttestContext c;
  c.deployment.publishing_key_hex = signer().public_hex();
  c.now_unix = [now] { return now; };
  return c;
}

// Equal to the not_after of the manifest below, which puts the tests exactly on the expiry edge
// unless they move one of the two.
const int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// A release row that passes validation, with a different repeated letter for each digest so that
// mixing up two fields would show.
ordered_json release(std::string build = "1.0.0") {
  ordered_json r;
  r["build_version"] = build;
  r["code_hash"] = std::string(64, 'a');
  r["quote_formats"] = {"snp_report"};
  r["golden_version"] = "g1";
  r["policy_hash"] = std::string(64, 'b');
  r["measurement"] = {{"kind", "launch_digest"}, {"launch_digest", std::string(64, 'c')}, {"image_digest", std::string(64, 'd')}};
  return r;
}

// A manifest that is valid up to kNow. It leaves out some policy switches and the grace period on
// purpose of the default checks further down, and its host name has capitals so that lookups have
// to ignore case.
ordered_json manifest() {
  ordered_json m;
  m["schema"] = "velmora-quorvel-edge-manifest/v1";
  m["key_id"] = "quorvel-attestation-v1";
  m["published_at"] = "2025-01-01T00:00:00Z";
  m["epoch"] = 4;
  m["not_after"] = "2026-01-01T00:00:00Z";
  m["policy"] = {{"max_quote_age_ms", 1000}, {"reject_debug", true}};
  m["regions"] = ordered_json::array({{{"region", "eu"}, {"hostnames", {"Edge.Example"}}, {"active", {release()}}}});
  return m;
}

// The launch digest is upper case here and lower case in the release row, so each successful
// lookup also shows that case is ignored.
qp::Measurement claimed() { return qp::Measurement::launch(std::string(64, 'C'), std::string(64, 'd')); }

}  // namespace

// The signature covers the document byte for byte, so one blank at the end breaks it even though
// the JSON means the same. The non-JSON row gets a signature error, which shows that nothing is
// parsed before the signature holds.
TEST(TrustDocs, SignatureIsCheckedOverTheExactBytesBeforeAnyField) {
  const std::string doc = manifest().dump(2);
  // An Ed25519 signature is 64 bytes, or 128 hex digits. Cutting there leaves bare digits to which
  // each row adds its own line ends.
  const std::string hex = signer().sign(doc).substr(0, 128);
  // Line feeds and carriage returns are dropped wherever they stand in the signature, but a tab
  // inside it is an error.
  std::string wrapped = hex.substr(0, 64) + "\r\n" + hex.substr(64) + "\n";
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, document, signature, error;  // error "" = verifies
  } cases[] = {
      {"trailing line feed", doc, hex + "\n", ""},
      {"CR LF", doc, hex + "\r\n", ""},
      {"wrapped over two lines", doc, wrapped, ""},
      {"upper-case digits", doc, upper, ""},
      {"a tab inside", doc, hex.substr(0, 64) + "\t" + hex.substr(64), "manifest: sig hex: "},
      {"too short", doc, hex.substr(0, 126), "manifest: signature must be 64 bytes"},
      {"one more blank at the end of the document", doc + " ", hex, "manifest: Ed25519 signature invalid"},
      // Garbage that is no JSON at all: refused by the signature, never by the parser.
      {"not JSON", "{{{not json", hex, "manifest: Ed25519 signature invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten seconds before the expiry, so a row that should verify can't fail on its date.
    auto v = qa::verify_signed_manifest_bytes(ctx_at(kNow - 10), c.document, c.signature);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->key_id, "quorvel-attestation-v1");
      // The result hands back the very bytes that were signed, not a new dump of the parsed JSON,
      // which could differ in spacing.
      EXPECT_EQ(v->bytes, c.document);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display().rfind(c.error, 0), 0u) << v.error().display();
    }
  }
}

// Each row makes one edit to the valid manifest, which is then signed as edited. The signature
// therefore holds in each case and the error must come from the check on the content.
TEST(TrustDocs, ManifestChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> edit;
    int64_t now;
    std::string error;  // "" = accepted
  } cases[] = {
      {"valid up to and including not_after", [](ordered_json&) {}, kNow, ""},
      {"one second later it has expired", [](ordered_json&) {}, kNow + 1, "manifest: manifest expired at 2026-01-01T00:00:00Z"},
      {"wrong schema", [](ordered_json& m) { m["schema"] = "x/v2"; }, kNow, "manifest: unsupported schema x/v2"},
      {"policy pin switched off", [](ordered_json& m) { m["policy"]["require_runtime_policy_pin"] = false; }, kNow,
       "manifest: policy.require_runtime_policy_pin must be true"},
      {"upper-case policy hash on an active release",
       [](ordered_json& m) { m["regions"][0]["active"][0]["policy_hash"] = std::string(64, 'B'); }, kNow,
       "manifest: active release 1.0.0 in region eu: policy_hash must be 64 lowercase hexadecimal characters"},
      {"active release without policy hash", [](ordered_json& m) { m["regions"][0]["active"][0].erase("policy_hash"); },
       kNow, "manifest: active release 1.0.0 in region eu: policy_hash required by manifest policy"},
      {"retired releases are not checked",
       [](ordered_json& m) {
         auto r = release("0.9.0");
         r.erase("policy_hash");
         m["regions"][0]["retired"] = {r};
       },
       kNow, ""},
      {"missing field", [](ordered_json& m) { m.erase("published_at"); }, kNow, "manifest: json: missing field `published_at`"},
      {"epoch of the wrong type", [](ordered_json& m) { m["epoch"] = "4"; }, kNow, "manifest: json: invalid type: "},
      {"offset instead of Z", [](ordered_json& m) { m["not_after"] = "2026-01-01T00:00:00+00:00"; }, kNow,
       "manifest: bad timestamp 2026-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest();
    c.edit(m);
    const std::string doc = m.dump();
    // Signing has to come after the edit and the dump, since any later change to the text would
    // fail at the signature.
    auto v = qa::verify_signed_manifest_bytes(ctx_at(c.now), doc, signer().sign(doc));
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().display();
      // The manifest sets neither value, so these are the defaults: session binding is required
      // and a retired release has 30 days of grace.
      EXPECT_TRUE(v->manifest.policy.require_session_spki_bind);
      EXPECT_EQ(v->manifest.retired_grace_period_days, 30u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display().rfind(c.error, 0), 0u) << v.error().display();
    }
  }
  // A duplicate key is refused even though the signature holds.
  const std::string dup = R"({"schema":"a","schema":"b"})";
  auto d = qa::verify_signed_manifest_bytes(ctx_at(kNow), dup, signer().sign(dup));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "manifest: json: duplicate field `schema`");
  // A correctly signed document with another key id fails after the other checks.
  auto other = manifest();
  // The signature is good here, so holding the pinned key is not enough: the document must also
  // name the expected key id.
  other["key_id"] = "someone-else";
  const std::string doc = other.dump();
  auto k = qa::verify_signed_manifest_bytes(ctx_at(kNow), doc, signer().sign(doc));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().display(), "manifest: unexpected key_id someone-else (pinned quorvel-attestation-v1)");
}

// A release matches when host, build, code hash, measurement, quote format and policy hash all
// agree. Digests and hosts are compared without regard to case, but the build text must be
// identical.
TEST(TrustDocs, ReleaseMatching) {
  auto base = manifest();
  // Moves the expiry far ahead, so that dates play no part in the matching below.
  base["not_after"] = "2099-01-01T00:00:00Z";
  // The second row has the same build and digests and differs only in its golden version. Both
  // rows must be returned, since the lookup can't choose between them.
  auto second = release("1.0.0");
  second["golden_version"] = "g2";
  base["regions"][0]["active"].push_back(second);
  // The same host under a second region, with a build that only this region lists. It tells apart
  // a lookup that stops at the first region from one that goes on.
  base["regions"].push_back({{"region", "us"}, {"hostnames", {"edge.example"}}, {"active", {release("2.0.0")}}});
  auto parsed = qa::parse_and_validate_manifest(ctx_at(kNow), base.dump());
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto ctx = ctx_at(kNow);
  // Upper case on purpose, against the lower-case policy hash in the release rows.
  const std::optional<std::string> policy = std::string(64, 'B');

  // Host case ignored, first region only, both rows in order, digests compared without case.
  auto found = qa::find_matching_releases(ctx, *parsed, "EDGE.example", "1.0.0", std::string(64, 'A'), claimed(),
                                          qp::QuoteFormat::SnpReport, policy);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->at(1)->golden_version, "g2");
  // The second region's build is never reached.
  auto later = qa::find_matching_releases(ctx, *parsed, "edge.example", "2.0.0", std::string(64, 'a'), claimed(),
                                          qp::QuoteFormat::SnpReport, policy);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(),
            "policy: edge measurement/build/code_hash/policy_hash not on allowlist for this hostname");

  // Each row spoils one input of a lookup that would succeed. Only an unknown host has its own
  // message; the other misses share one text that does not say which value differed.
  struct Case {
    std::string name, host, build;
    qp::QuoteFormat format;
    std::optional<std::string> policy;
    std::string error;
  } misses[] = {
      {"unknown host", "other.example", "1.0.0", qp::QuoteFormat::SnpReport, policy, "policy: hostname other.example not in manifest"},
      {"build compared exactly", "edge.example", "1.0.0 ", qp::QuoteFormat::SnpReport, policy,
       "policy: edge measurement/build/code_hash/policy_hash not on allowlist for this hostname"},
      {"quote format not listed", "edge.example", "1.0.0", qp::QuoteFormat::SgxDcapEcdsa, policy,
       "policy: edge measurement/build/code_hash/policy_hash not on allowlist for this hostname"},
      {"edge reports no policy hash", "edge.example", "1.0.0", qp::QuoteFormat::SnpReport, std::nullopt,
       "policy: edge measurement/build/code_hash/policy_hash not on allowlist for this hostname"},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    auto r = qa::find_matching_releases(ctx, *parsed, c.host, c.build, std::string(64, 'a'), claimed(), c.format, c.policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }

  // Retirement: inside the grace period, after it, and an unreadable date ending the lookup.
  auto retired = manifest();
  retired["not_after"] = "2099-01-01T00:00:00Z";
  // One day of grace after 2025-12-31T00:00:00Z ends exactly at kNow, and that last second still
  // counts.
  retired["retired_grace_period_days"] = 1;
  auto row = release();
  row["retired_at"] = "2025-12-31T00:00:00Z";
  // The row stays in the active list but carries a retired_at, and the grace period is applied to
  // it there as well.
  retired["regions"][0]["active"] = {row};
  auto rp = qa::parse_and_validate_manifest(ctx_at(kNow), retired.dump());
  ASSERT_TRUE(rp);
  // Looks up the same release at a chosen time, so that the clock is the only thing that changes
  // between the calls.
  auto look = [&](int64_t now) {
    return qa::find_matching_releases(ctx_at(now), *rp, "edge.example", "1.0.0", std::string(64, 'a'), claimed(),
                                      qp::QuoteFormat::SnpReport, policy);
  };
  EXPECT_TRUE(look(kNow));       // retired_at + 1 day == now
  EXPECT_FALSE(look(kNow + 1));  // one second later
  // Changed in the parsed structure, so the bad date is met by the lookup itself. It ends the
  // lookup with a manifest error and is not treated as a row that fails to match.
  rp->regions[0].active[0].retired_at = "2025-13-01 00:00:00";
  auto bad = look(kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "manifest: bad timestamp 2025-13-01 00:00:00");
}

// Dates are computed by carrying and not checked against the calendar, so month 13 and hour 24
// give the same 1767225600 as the first second of 2026. The form is strict all the same: a capital
// T and Z are required, and so are the seconds.
TEST(TrustDocs, Timestamps) {
  struct Case {
    std::string text;
    // Holds a value when the text should parse and nullopt when the error text should be compared
    // instead.
    std::optional<uint64_t> secs;
    std::string error;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, ""},
      {" 2026-01-01T00:00:00.999Z ", 1767225600, ""},  // fraction dropped, blanks trimmed
      {"2025-13-01T00:00:00Z", 1767225600, ""},        // month 13 carries into the next year
      {"2025-12-31T24:00:00Z", 1767225600, ""},        // hour 24 carries into the next day
      {"1969-12-31T23:59:59Z", std::nullopt, "manifest: timestamp before epoch"},
      {"2026-01-01 00:00:00Z", std::nullopt, "manifest: bad timestamp 2026-01-01 00:00:00Z"},
      {"2026-01-01T00:00:00z", std::nullopt, "manifest: bad timestamp 2026-01-01T00:00:00z"},
      {"2026-xx-01T00:00:00Z", std::nullopt, "manifest: bad month"},
      {"2026-01-01T00:00Z", std::nullopt, "manifest: bad second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = qa::parse_rfc3339_secs(c.text);
    // Tests whether a value is present and not what it is, so the 1970 row with its value 0 still
    // counts as a success.
    if (c.secs) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.secs);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// The ceremony list follows stricter rules for its signature text than the edge manifest, and
// looser ones for its dates. Retired rows stay usable through the grace period, which is zero
// unless the document sets one.
TEST(TrustDocs, CeremonyAllowlist) {
  ordered_json c;
  c["schema"] = "velmora-quorvel-tls-ceremony/v1";
  c["key_id"] = "quorvel-attestation-v1";
  c["published_at"] = "x";
  c["epoch"] = 1;
  c["not_after"] = "2000-01-01T00:00:00Z";  // not enforced
  c["hostnames"] = {"edge.example"};
  c["active"] = {{{"ceremony_id", "a"}, {"spki_sha256", std::string(64, 'a')}, {"golden_version", "g1"}, {"published_at", "x"}}};
  // The first retired row ends exactly at kNow and the second has no retirement date. Together
  // they show both ways a retired row can still be found.
  c["retired"] = {{{"ceremony_id", "b"}, {"spki_sha256", std::string(64, 'b')}, {"golden_version", "g0"}, {"published_at", "x"},
                   {"retired_at", "2026-01-01T00:00:00Z"}},
                  {{"ceremony_id", "c"}, {"spki_sha256", std::string(64, 'c')}, {"golden_version", "g0"}, {"published_at", "x"}}};
  const std::string doc = c.dump(2);
  const std::string sig = signer().sign(doc);
  const auto ctx = ctx_at(kNow);
  EXPECT_TRUE(qa::ceremony_verify_sig(ctx, doc, sig));
  auto wrapped = qa::ceremony_verify_sig(ctx, doc, sig.substr(0, 64) + "\n" + sig.substr(64));
  ASSERT_FALSE(wrapped);  // unlike the edge manifest, inner line breaks are refused
  EXPECT_EQ(wrapped.error().display().rfind("manifest: ceremony sig hex: ", 0), 0u);
  // As with the edge manifest, one added blank breaks the signature. The wrapped text above failed
  // earlier, while its hex was being decoded.
  auto changed = qa::ceremony_verify_sig(ctx, doc + " ", sig);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display().rfind("manifest: ceremony signature: ", 0), 0u);

  // Parsing gets no context and so has no clock, which is why the expiry in the year 2000 does not
  // stop it.
  auto m = qa::parse_ceremony_manifest(doc);
  ASSERT_TRUE(m) << m.error().display();
  // The default here is 0 days, not the 30 of the edge manifest, so a row leaves the list one
  // second after its retired_at.
  EXPECT_EQ(m->retired_grace_period_days, 0u);
  auto find = [&](const std::string& spki, int64_t now) { return qa::find_ceremony_release_by_spki(*m, spki, now); };
  // The digest to look up is trimmed and compared without case.
  EXPECT_EQ(find("  " + std::string(64, 'A') + " ", kNow)->ceremony_id, "a");
  EXPECT_EQ(find(std::string(64, 'b'), kNow)->ceremony_id, "b");   // retired this very second
  EXPECT_FALSE(find(std::string(64, 'b'), kNow + 1).has_value());  // no grace by default
  EXPECT_EQ(find(std::string(64, 'c'), kNow + 999999)->ceremony_id, "c");  // no retired_at: for ever
  EXPECT_FALSE(find(std::string(64, 'd'), kNow).has_value());

  // The document is not signed again, as the key id is checked by the parser alone.
  c["key_id"] = "other";
  auto wrong = qa::parse_ceremony_manifest(c.dump());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "manifest: unexpected ceremony key_id other (want quorvel-attestation-v1)");
}

// Golden rows are filed under role, backend and version. A lookup walks down those levels and
// reports the first one that fails, and the row it finds is then compared with a measurement.
TEST(TrustDocs, GoldenRowsAndPins) {
  ordered_json g;
  g["schema"] = "velmora-golden-digests-manifest/v1";
  g["key_id"] = "golden-digests-v1";
  g["published_at"] = "x";
  g["epoch"] = 9;
  g["not_after"] = "x";
  // Accepted with arbitrary content, as are the timestamps that are just "x" in this document.
  g["components"] = {{"anything", 1}};
  g["roles"] = {{"quorvel",
                 {{"backends",
                   {{"sev-snp-cvm",
                     {{"active", {{{"golden_version", "g1"}, {"image_digest", std::string(64, 'D')}, {"app_build_version", "1"}}}},
                      {"retired", {{{"golden_version", "g0"}, {"mr_enclave", std::string(64, 'e')}}}}}}}}}}};
  auto m = qa::parse_golden_manifest(g.dump());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->retired_grace_period_days, 0u);
  auto g1 = qa::find_golden_release(m->roles, "quorvel", "sev-snp-cvm", "g1");
  ASSERT_TRUE(g1);
  // For a launch measurement the pin compares the image digest, so the launch digest "x" does not
  // matter. A digest that is one digit short must not match, and a row without an enclave value
  // never matches an enclave measurement.
  EXPECT_TRUE(qa::golden_os_pin_matches(*g1, qp::Measurement::launch("x", std::string(64, 'd'))));
  EXPECT_FALSE(qa::golden_os_pin_matches(*g1, qp::Measurement::launch("x", std::string(63, 'd'))));
  EXPECT_FALSE(qa::golden_os_pin_matches(*g1, qp::Measurement::mrenclave(std::string(64, 'd'))));
  // Retired rows are found with no time passed in, so retirement does not hide a row from this
  // lookup.
  auto g0 = qa::find_golden_release(m->roles, "quorvel", "sev-snp-cvm", "g0");  // found among retired rows
  ASSERT_TRUE(g0);
  EXPECT_TRUE(qa::golden_os_pin_matches(*g0, qp::Measurement::mrenclave(std::string(64, 'E'))));

  // The role edge is not known at all, whereas gateway is a known role that this document lacks,
  // and the two have different errors. The version is compared exactly, so G1 does not find g1.
  struct Miss {
    std::string role, backend, version, error;
  } misses[] = {
      {"edge", "sev-snp-cvm", "g1", "policy: unknown golden role edge"},
      {"gateway", "sev-snp-cvm", "g1", "policy: golden role gateway missing"},
      {"quorvel", "tdx", "g1", "policy: golden backend tdx missing for quorvel"},
      {"quorvel", "sev-snp-cvm", "G1", "policy: golden_version G1 not on allowlist for quorvel/sev-snp-cvm"},
  };
  for (const auto& c : misses) {
    auto r = qa::find_golden_release(m->roles, c.role, c.backend, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The version is mandatory in a row. The retired row above parsed without an image digest or a
  // build version, so those may be absent.
  g["roles"]["quorvel"]["backends"]["sev-snp-cvm"]["active"][0].erase("golden_version");
  auto missing = qa::parse_golden_manifest(g.dump());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "manifest: golden json: missing field `golden_version`");
}

// A checksum line is a digest, white space and a file name, and only the digest is kept. Then a
// code hash is accepted if the list contains it.
TEST(GithubRelease, ChecksumListsAndTheCodeHash) {
  // The text mixes comment and blank lines, CR LF and plain line ends, an indented line and the
  // star that marks binary mode. What comes out is two digests in file order, with the upper-case
  // one lowered.
  auto sums = qa::parse_sha256sums("# published sums\r\n\r\n" + std::string(64, 'A') + "  edge.tar.gz\r\n  " +
                                   std::string(64, 'b') + " *other\n");
  ASSERT_TRUE(sums) << sums.error().display();
  EXPECT_EQ(*sums, (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));
  // The token ends at any white space a line is trimmed of: no-break space, ideographic space,
  // a carriage return inside the line, a vertical tab.
  for (const std::string sep : {"\xC2\xA0", "\xE3\x80\x80", "\r", "\v", "\xE2\x80\x83"}) {
    // Some separators are several bytes long in UTF-8, such as the em space E2 80 83. The digest
    // is right only if the whole character is recognised, as a leftover byte would make the token
    // longer than 64.
    auto split = qa::parse_sha256sums(std::string(64, 'c') + sep + "edge.tar.gz\n");
    ASSERT_TRUE(split) << split.error().display();
    EXPECT_EQ(*split, std::vector<std::string>{std::string(64, 'c')});
  }
  // One line with a 63-digit token fails the whole list, and the line is not simply skipped.
  auto bad = qa::parse_sha256sums(std::string(63, 'a') + "  short\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "manifest: SHA256SUMS: bad digest " + std::string(63, 'a'));

  // No list at all means there is nothing to compare and the check passes, even for a hash that is
  // no digest. A list that exists but is empty is an error, so the two must not be folded
  // together.
  EXPECT_TRUE(qa::cross_check_code_hash_against_sha256sums("anything", std::nullopt));
  EXPECT_TRUE(qa::cross_check_code_hash_against_sha256sums(std::string(64, 'B'), std::optional(*sums)));
  EXPECT_EQ(qa::cross_check_code_hash_against_sha256sums("x", std::vector<std::string>{}).error().display(),
            "policy: SHA256SUMS is empty");
  // The code hash is compared without case but is not trimmed. The message shows two blanks
  // because one belongs to its text and one to the hash.
  EXPECT_EQ(qa::cross_check_code_hash_against_sha256sums(" " + std::string(64, 'a'), std::optional(*sums)).error().display(),
            "policy: edge code_hash  " + std::string(64, 'a') + " not present in GitHub release SHA256SUMS");
}

// A tag becomes part of a URL path, so characters that could add a segment, a query or an escape
// are refused. Two dots are refused as well, though a dot is an allowed character. A missing or
// blank tag falls back to the configured default.
TEST(GithubRelease, TagsStayOneSegmentOfTheConfiguredRepository) {
  qa::AttestContext ctx;
  ctx.deployment.default_release_tag = "v0.11.1";
  ctx.deployment.github_api_base = "https://api.github.test";
  struct Case {
    std::optional<std::string> tag;
    bool allow_latest;
    // One field serves both outcomes, since the loop compares either the tag or the error text
    // with it.
    std::string result;  // or the error
  } cases[] = {
      {std::nullopt, false, "v0.11.1"},
      {" \t", false, "v0.11.1"},
      {" v1.2.3 ", false, "v1.2.3"},
      {"v1.2.3+build.7_rc-1", false, "v1.2.3+build.7_rc-1"},
      {"Latest", false, "Latest"},
      {"latest", true, "latest"},
      {"latest", false, "policy: releases/latest is refused (RB-04); pass --github-tag vX.Y.Z"},
      {"v1/../../other", false, "policy: release tag refused (only A-Z a-z 0-9 . _ + - allowed): v1/../../other"},
      {"..", false, "policy: release tag refused (only A-Z a-z 0-9 . _ + - allowed): .."},
      {"v1%2F..", false, "policy: release tag refused (only A-Z a-z 0-9 . _ + - allowed): v1%2F.."},
      {"v1?x=1", false, "policy: release tag refused (only A-Z a-z 0-9 . _ + - allowed): v1?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("(none)"));
    auto r = qa::resolve_quorvel_release_tag(ctx, c.tag, c.allow_latest);
    EXPECT_EQ(r ? *r : r.error().display(), c.result);
  }
  EXPECT_EQ(qa::github_releases_api_url(ctx, "o", "r", std::nullopt), "https://api.github.test/repos/o/r/releases/tags/v0.11.1");
  // The URL builder turns "latest" into its own address without complaint. Whether it may be used
  // is decided in resolve_quorvel_release_tag, so that has to run first.
  EXPECT_EQ(qa::github_releases_api_url(ctx, "o", "r", "latest"), "https://api.github.test/repos/o/r/releases/latest");
  EXPECT_EQ(qa::assert_not_mutable_latest_url("https://x/a/releases/latest/download/m.json").error().display(),
            "policy: mutable releases/latest URL refused (RB-04): https://x/a/releases/latest/download/m.json");

  // The patch number goes up by one and the result has a leading v whether or not the input had
  // one. A missing third part or a suffix on it gives no result. In "v1.+4.2.9" the plus sign is
  // accepted and the fourth part ignored, which leaves 1.4.2 and gives v1.4.3. The largest 64-bit
  // patch number stays as it is and does not wrap to 0.
  struct Bump {
    std::string tag;
    std::optional<std::string> next;
  } bumps[] = {{"v1.4.2", "v1.4.3"},
               {"1.4.2", "v1.4.3"},
               {"v1.4.2-rc1", std::nullopt},
               {"v1.+4.2.9", "v1.4.3"},
               {"v1.4.18446744073709551615", "v1.4.18446744073709551615"},
               {"v1.4", std::nullopt}};
  for (const auto& b : bumps) EXPECT_EQ(qa::bump_semver_patch_tag(b.tag), b.next) << b.tag;
}

// An address containing manifest.json has the first occurrence of it replaced by manifest.sig. Any
// other address simply gets .sig added at the end.
TEST(TrustDocs, SignatureAddresses) {
  EXPECT_EQ(qa::signature_url_for("https://w/.well-known/velmora/golden/manifest.json"),
            "https://w/.well-known/velmora/golden/manifest.sig");
  EXPECT_EQ(qa::signature_url_for("https://w/x/golden-digests.json"), "https://w/x/golden-digests.json.sig");
  EXPECT_EQ(qa::signature_url_for("https://w/manifest.json/manifest.json"), "https://w/manifest.sig/manifest.json");
}
