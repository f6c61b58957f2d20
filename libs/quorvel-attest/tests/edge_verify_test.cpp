// The edge verification end to end against the loopback world (edge, GitHub, website, AMD and
// Intel services), and its failure table.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fakes/quorvel_world.hpp"
#include "velmora/quorvel-attest/verify.hpp"

namespace qa = velmora::quorvel_attest;
namespace fs = std::filesystem;
using velmora::fakes::QuorvelWorld;

namespace {

// mkdtemp replaces the six X characters in place, so it needs a writable buffer; the string's own
// storage serves as one.
fs::path fresh_dir(const char* name) {
  std::string tmpl = (fs::path(testing::TempDir()) / (std::string(name) + "-XXXXXX")).string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// A file that does not exist reads as an empty string, which the floor checks use to see that
// nothing was saved.
std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// One verification setup with its own floor and cache directories, so that epochs saved by one
// test cannot affect another. Tests may change ctx and options until they call verify(). The world
// is held by reference and must outlive the run.
struct EdgeRun {
  QuorvelWorld& world;
  fs::path floors = fresh_dir("floors");
  fs::path cache = fresh_dir("kds") / "cache";
  qa::AttestContext ctx;
  qa::VerifyOptions options;

  explicit EdgeRun(QuorvelWorld& w) : world(w) {
    ctx = world.context(floors, cache);
    options = qa::VerifyOptions::defaults(ctx.deployment);
  }
  qa::AttestResult<qa::VerifiedEdge> verify() { return qa::verify_quorvel_edge(ctx, options); }
  std::string floor(std::string_view role) const { return read_text(floors / (std::string(role) + ".epoch")); }
};

bool saw_target_containing(const velmora::fakes::SimpleHttpServer& s, std::string_view text) {
  for (const auto& r : s.seen())
    if (r.target.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

// The full path with the default options: an SNP quote, GitHub as the source, golden digests and
// the key ceremony.
TEST(EdgeVerify, SevSnpEdgeVerifiesAgainstGithubReleaseGoldenDigestsAndCeremony) {
  QuorvelWorld world;
  EdgeRun run(world);
  auto v = run.verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->endpoint, world.edge_url());
  EXPECT_EQ(v->hostname, "127.0.0.1");
  EXPECT_EQ(v->quote_format, "snp_report");
  EXPECT_EQ(v->build_version, "1.4.2");
  EXPECT_EQ(v->code_hash, world.code_hash);
  EXPECT_EQ(v->measurement, world.measurement());
  EXPECT_EQ(v->golden_version, world.golden_version);
  EXPECT_EQ(v->golden_trust_source, "github");
  EXPECT_EQ(v->tls_cert_spki_sha256, world.edge_spki);
  EXPECT_EQ(v->peer_spki_sha256, world.edge_spki);
  EXPECT_EQ(v->session_bind_mode, "spki");
  EXPECT_EQ(v->manifest_epoch, 5u);
  EXPECT_EQ(v->manifest_key_id, "github:velmora-quorvel:v1.4.2");
  EXPECT_EQ(v->trust_source, "github");
  EXPECT_EQ(v->github_release_url, world.github_url() + "/corvane-test/velmora-quorvel/releases/tag/v1.4.2");
  EXPECT_EQ(v->trust_fallback_tip, "");
  // Compares the dumped text, so key order counts as well as the values. The chip_id is taken from
  // the result itself, so this checks its place but not its value.
  EXPECT_EQ(v->hardware.dump(),
            "{\"kind\":\"snp_report\",\"product\":\"Milan\",\"launch_measurement\":\"" + world.snp_measurement_hex() +
                "\",\"challenge_canonical_launch_digest\":\"" + world.launch_digest() +
                "\",\"chip_id\":\"" + v->hardware["chip_id"].template get<std::string>() +
                "\",\"policy_debug\":false,\"guest_svn\":7}");
  EXPECT_GT(v->verified_at_unix, 1700000000u);
  // Both floors were raised to the documents' epochs.
  EXPECT_EQ(run.floor("quorvel-edge"), "5\n");
  // Golden digests have a floor file of their own, separate from the edge's, with their own epoch.
  EXPECT_EQ(run.floor("golden-digests"), "3\n");
  // The edge's own build version named the release that was read.
  EXPECT_TRUE(saw_target_containing(world.github(), "/repos/corvane-test/velmora-quorvel/releases/tags/v1.4.2"));
}

// The same path with an SGX quote. The evidence kind is changed and published before the run is
// set up.
TEST(EdgeVerify, SgxEdgeVerifiesWithCollateralFromTheProvisioningService) {
  QuorvelWorld world;
  world.evidence = QuorvelWorld::Evidence::Sgx;
  world.publish();
  EdgeRun run(world);
  auto v = run.verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->quote_format, "sgx_dcap_ecdsa");
  EXPECT_EQ(v->measurement.to_json().dump(), "{\"kind\":\"mrenclave\",\"value\":\"" + world.mrenclave() + "\"}");
  EXPECT_EQ(v->hardware["kind"], "sgx_dcap_ecdsa");
  EXPECT_EQ(v->hardware["mrenclave"], world.mrenclave());
  EXPECT_EQ(v->hardware["tcb_status"], "UpToDate");
  // Collects the keys in iteration order, which for ordered JSON is the order in which
  // sgx_hardware inserts them.
  std::vector<std::string> keys;
  for (auto it = v->hardware.begin(); it != v->hardware.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "mrenclave", "mrsigner", "report_data", "isv_prod_id", "isv_svn",
                                            "debug", "tcb_status"}));
  // The result takes its time from the context's clock, which is fixed in this world, so an exact
  // value can be expected.
  EXPECT_EQ(v->verified_at_unix, static_cast<uint64_t>(sgx_test::kNow));
}

// The edge manifest and the golden digests fall back to the website separately, and each result
// carries the GitHub error that caused it.
TEST(EdgeVerify, GithubDownFallsBackToTheSignedWebsiteCopyWithTheAdvice) {
  QuorvelWorld world;
  world.github_down = true;
  EdgeRun run(world);
  auto v = run.verify();
  ASSERT_TRUE(v) << v.error().display();
  // No release was read from GitHub, so the result points to the general releases page and not to
  // a tag.
  const std::string page = world.github_url() + "/corvane-test/velmora-quorvel/releases";
  EXPECT_EQ(v->trust_source, "velmora_fallback");
  EXPECT_EQ(v->manifest_key_id, "quorvel-attestation-v1");
  EXPECT_EQ(v->github_release_url, page);
  EXPECT_EQ(v->trust_fallback_tip,
            "GitHub Releases were unreachable; used the 127.0.0.1 signed allowlist as a network fallback. When you can "
            "reach GitHub, open " + page +
                " and confirm the release asset quorvel-edge-attest.json (and SHA256SUMS) lists the same build_version / "
                "code_hash / measurement as this result. (GitHub error: http: GET " + world.github_url() +
                "/repos/corvane-test/velmora-quorvel/releases/tags/v1.4.2: HTTP 503)");
  EXPECT_EQ(v->golden_trust_source, "velmora_fallback (GitHub error: http: GET " + world.github_url() +
                                        "/corvane-test/velmora-golden-digests/releases/download/epoch-7-test/"
                                        "golden-digests.json: HTTP 503)");
}

TEST(EdgeVerify, WebsiteFirstReadsOnlyTheSignedCopy) {
  QuorvelWorld world;
  world.github_lists_code_hash = false;  // would fail if a GitHub list were consulted
  world.publish();
  EdgeRun run(world);
  // This option also skips the tag search in choose_bundle, so the edge's build version does not
  // lead to a release lookup.
  run.options.prefer_velmora_manifest = true;
  run.options.require_golden = false;
  run.options.require_ceremony = false;
  auto v = run.verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->trust_source, "velmora_fallback");
  EXPECT_EQ(v->trust_fallback_tip, "");
  // With golden digests off, the version still comes from the chosen allowlist entry, but no
  // document confirmed it and the source stays unset.
  EXPECT_FALSE(v->golden_trust_source.has_value());
  EXPECT_EQ(v->golden_version, world.golden_version);
  EXPECT_FALSE(saw_target_containing(world.github(), "/repos/"));
}

// Each row breaks one thing and names the exact error, which also fixes the order of the checks in
// finish_verify. The last field tells whether the golden match had already been accepted when the
// run failed.
TEST(EdgeVerify, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(QuorvelWorld&, EdgeRun&)> arrange;
    std::function<std::string(const QuorvelWorld&)> error;
    bool golden_floor_raised;  // the failing step comes after the golden match
  };
  const Case cases[] = {
      {"epoch below the floor",
       [](QuorvelWorld&, EdgeRun& r) {
         // The manifest's epoch is 5, so a stored floor of 9 refuses it in the first step, before
         // golden digests are loaded.
         std::ofstream(r.floors / "quorvel-edge.epoch") << "9\n";
       },
       [](const QuorvelWorld&) { return "policy: quorvel-edge epoch 5 is below persisted floor 9 (RB-04)"; }, false},
      {"one byte changed in the signed website copy (GitHub down)",
       [](QuorvelWorld& w, EdgeRun&) {
         // With GitHub down the website copy is the one read, so every tag tried meets the changed
         // byte and the signature error is what remains.
         w.github_down = true;
         // The changed byte also breaks the JSON: a parse would answer "json: ...".
         w.website_files["/.well-known/velmora/quorvel-attestation/global/manifest.json"][0] = '[';
       },
       [](const QuorvelWorld&) { return "manifest: Ed25519 signature invalid"; }, false},
      {"key not on the ceremony allowlist",
       [](QuorvelWorld& w, EdgeRun&) {
         // The key is looked up in step 6, after the golden match of step 5, so the golden floor
         // has already risen.
         w.ceremony_lists_key = false;
         w.publish();
       },
       [](const QuorvelWorld& w) {
         return "policy: serving SPKI " + w.edge_spki + " not on TLS ceremony allowlist (publish after key ceremony)";
       },
       true},
      {"ceremony key's golden row not made for ceremonies",
       [](QuorvelWorld& w, EdgeRun&) {
         // The golden row still fits the measurement and passes step 5; only its key policy stops
         // the run in step 6.
         w.tls_key_policy = "ephemeral";
         w.publish();
       },
       [](const QuorvelWorld& w) {
         return "policy: ceremony SPKI golden_version " + w.golden_version +
                " tls_key_policy=Some(\"ephemeral\") (want key_ceremony)";
       },
       true},
      {"code hash missing from the release's checksum list",
       [](QuorvelWorld& w, EdgeRun&) {
         // The checksum list is consulted in step 7, after both the golden and the ceremony checks
         // have passed.
         w.github_lists_code_hash = false;
         w.publish();
       },
       [](const QuorvelWorld& w) {
         return "policy: edge code_hash " + w.code_hash + " not present in GitHub release SHA256SUMS";
       },
       true},
      {"edge claims a TLS key it does not serve",
       [](QuorvelWorld& w, EdgeRun&) { w.claimed_spki = std::string(64, '1'); },
       [](const QuorvelWorld& w) {
         return "policy: session SPKI mismatch: edge=" + std::string(64, '1') + " peer_spki=" + w.edge_spki +
                " peer_cert=" + w.edge_cert_sha256;
       },
       false},
      {"an expired manifest",
       [](QuorvelWorld& w, EdgeRun&) {
         w.not_after = "2020-01-01T00:00:00Z";
         w.publish();
       },
       // GitHub's copy is expired and so is the website's: the website's error is reported.
       [](const QuorvelWorld&) { return "manifest: manifest expired at 2020-01-01T00:00:00Z"; }, false},
  };
  // World and run are new for each row, so floors and changes do not carry over. The run exists
  // before arrange is called, because the first row writes into its floor directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelWorld world;
    EdgeRun run(world);
    c.arrange(world, run);
    auto v = run.verify();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), c.error(world));
    // A failed verification never raises the edge's floor; the golden floor rises as soon as a
    // golden row was accepted.
    EXPECT_NE(run.floor("quorvel-edge"), "5\n");
    // The golden epoch is 3; an empty text means that no floor file was written.
    EXPECT_EQ(run.floor("golden-digests"), c.golden_floor_raised ? "3\n" : "");
  }
}

// The first try, v1.4.2, fails to load, and since no bundle has been kept the search raises the
// patch to v1.4.3. That release matches, so the search stops there and v1.4.4 is never requested.
TEST(EdgeVerify, TagSearchTriesLaterPatchReleases) {
  QuorvelWorld world;
  world.release_tag = "v1.4.3";  // the edge says 1.4.2; only 1.4.3's release lists it
  world.publish();
  // Without a website copy, a missing release is a failed try and the search moves on.
  world.website_files.erase("/.well-known/velmora/quorvel-attestation/global/manifest.json");
  EdgeRun run(world);
  auto v = run.verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->manifest_key_id, "github:velmora-quorvel:v1.4.3");
  EXPECT_EQ(v->trust_source, "github");
  EXPECT_TRUE(saw_target_containing(world.github(), "/releases/tags/v1.4.2"));
  EXPECT_FALSE(saw_target_containing(world.github(), "/releases/tags/v1.4.4"));
}

// The first tag tried is the claimed text with a v in front. Later tags are rebuilt from its
// numeric pieces 1, 4, 6 and 6, which gives v1.4.7 and leaves no path text.
TEST(EdgeVerify, MaliciousBuildVersionNeverLeavesTheConfiguredRepository) {
  QuorvelWorld world;
  // An edge whose build version would turn the release address into another repository's.
  world.claimed_build = "1.4.2/../../../../attacker/velmora-quorvel/releases/tags/v6.6.6";
  EdgeRun run(world);
  auto v = run.verify();
  ASSERT_FALSE(v);
  // Looks at every request GitHub received, whichever try sent it.
  for (const auto& r : world.github().seen()) EXPECT_EQ(r.target.find("attacker"), std::string::npos) << r.target;
  EXPECT_EQ(v.error().display(),
            "policy: edge measurement/build/code_hash/policy_hash not on allowlist for this hostname");
}

// A refused asset link counts as a GitHub failure, so the run still succeeds through the website
// copy. The first base already uses https and is refused for its host; the second uses plain http.
TEST(EdgeVerify, ReleaseAssetLinksAreFollowedOnlyOverHttpsToTheGithubHosts) {
  for (std::string base : {std::string("https://localhost:1"), std::string("http://127.0.0.1:1")}) {
    QuorvelWorld world;
    world.asset_base = base;
    world.publish();
    EdgeRun run(world);
    auto v = run.verify();
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->trust_source, "velmora_fallback");
    // load_trust_bundle appends the GitHub error to the tip, so the reason for the refusal can be
    // read there.
    EXPECT_NE(v->trust_fallback_tip.find("(GitHub error: policy: release asset URL refused (https on the configured "
                                         "GitHub hosts only): " + base),
              std::string::npos)
        << v->trust_fallback_tip;
  }
}

// The first endpoint fails while it is parsed, before any connection. The second parses well and
// fails at the TLS probe, before a challenge is sent.
TEST(EdgeVerify, EndpointErrors) {
  QuorvelWorld world;
  EdgeRun run(world);
  struct Case {
    std::string endpoint;
    std::string error_start;
  } cases[] = {
      {"not a url", "http: bad url: "},
      {"https://127.0.0.1:1", "tls: tcp 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    run.options.endpoint = c.endpoint;
    auto v = run.verify();
    ASSERT_FALSE(v);
    // Only the start is compared, since the rest of the message comes from libcurl or the system.
    EXPECT_EQ(v.error().display().rfind(c.error_start, 0), 0u) << v.error().display();
  }
}
