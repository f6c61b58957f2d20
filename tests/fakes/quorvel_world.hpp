/*
 * Serves matching documents, evidence and collateral from five HTTPS servers that share one TLS
 * context, so a verifier can run its whole path on one machine. publish() turns the knobs into
 * three manifests, signs them and fills the path maps from which the website and GitHub servers
 * answer. The edge server instead builds its answer for each challenge from the knobs as they
 * stand at that moment. With SGX evidence that answer also stores the collateral the provisioning
 * server hands out, so the challenge has to come before the collateral requests. deployment(),
 * context() and profile() hand the addresses and test roots to the verifier.
 */
#pragma once
// The outside world of an edge verification, on 127.0.0.1 over HTTPS with a throw-away test CA:
//   - the Quorvel edge: answers POST /v1/attestation/challenge by building the v1 report data
//     from the nonce it receives and the SPKI digest of its own certificate, inside SEV-SNP
//     evidence signed by a test AMD-shaped chain or an SGX DCAP quote of a test Intel-shaped
//     chain;
//   - GitHub: the release API (/repos/<owner>/<repo>/releases/tags/<tag>) and release downloads;
//   - the maker's website: the edge manifest, golden digests and key-ceremony allowlist, each
//     with its detached Ed25519 signature made with a test publishing key;
//   - AMD's key distribution service and Intel's provisioning certification service.
//
// The documents are rebuilt from the knobs below by publish(); tests change knobs, publish and
// verify. Every server records the requests it saw.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../libs/quorvel-attest/tests/sgx_fixture.hpp"
#include "../../libs/quorvel-attest/tests/snp_fixture.hpp"
#include "fakes/server_pki.hpp"
#include "fakes/simple_http_server.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/tls_spki.hpp"
#include "velmora/quorvel-platform/challenge.hpp"

namespace velmora::fakes {

namespace qp = velmora::quorvel_platform;
namespace qa = velmora::quorvel_attest;
using ojson = nlohmann::ordered_json;

// A test publishing key: Ed25519, made fresh for each run.
class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    // Must be null, so that EVP_PKEY_keygen allocates the key; key_ then owns it.
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    key_.reset(k);
  }
  std::string public_hex() const {
    // A raw Ed25519 public key is 32 bytes, which gives 64 hex digits, the form deployment()
    // passes on.
    std::array<uint8_t, 32> pub{};
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    return core::hex_encode(pub);
  }
  // 128 hex digits and a line feed, as published signature files are.
  std::string sign(const std::string& doc) const {
    std::array<uint8_t, 64> sig{};
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument must be null and the document must
    // be signed in one EVP_DigestSign call; OpenSSL has no update steps for it.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
    EVP_MD_CTX_free(ctx);
    return core::hex_encode(sig) + "\n";
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Makes text fit for an HTTP header value, where a raw line feed would end the header. Letters,
// digits and "-._~" stay as they are; a line feed (10) becomes hex[0] and hex[10], "%0A".
inline std::string pct_encode(const std::string& s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give an index of 8 to 15 in the shift below and not a
  // negative one.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

class QuorvelWorld {
 public:
  enum class Evidence { Snp, Sgx };

  // ---- Knobs (change, then publish()) --------------------------------------------------------
  Evidence evidence = Evidence::Snp;
  std::string owner = "corvane-test";
  std::string edge_repo = "velmora-quorvel";
  std::string golden_repo = "velmora-golden-digests";
  std::string golden_tag = "epoch-7-test";
  std::string build_version = "1.4.2";  // what the edge claims
  std::string release_tag = "v1.4.2";   // the GitHub release that lists it
  // 4 + 60 = 64 characters, the length of a SHA-256 digest in hex. The other digests are 64
  // characters long too.
  std::string code_hash = "c0de" + std::string(60, 'a');
  std::string policy_hash = std::string(64, 'b');
  std::string image_digest = std::string(64, 'd');
  std::string golden_version = "quorvel-edge-7";
  // The two epochs are separate knobs, so a test can move one manifest back or forward while the
  // other stays.
  uint64_t manifest_epoch = 5;
  uint64_t golden_epoch = 3;
  std::string not_after = "2099-01-01T00:00:00Z";
  bool github_lists_code_hash = true;       // SHA256SUMS of the release holds the code hash
  bool ceremony_lists_key = true;           // the ceremony allowlist holds the edge's key
  std::string tls_key_policy = "key_ceremony";
  std::optional<std::string> claimed_spki;  // the edge claims another key than it serves
  std::optional<std::string> claimed_build;  // the edge claims another build than is published
  // Changes just the download addresses in the release JSON; the files themselves stay on the
  // GitHub server.
  std::optional<std::string> asset_base;    // where release assets are said to live
  // Read on each request, so it takes effect without publish().
  bool github_down = false;                 // every GitHub request is answered 503

  // ---- Facts of the run ------------------------------------------------------------------------
  ServerPki pki = ServerPki::make();
  TestSigner signer;
  snp_test::SnpFixture snp;
  sgx_test::SgxFixture sgx;
  std::string edge_spki;  // SPKI SHA-256 of the edge's certificate
  std::string edge_cert_sha256;

  // Documents as served (path -> body), rebuilt by publish().
  std::map<std::string, std::string> github_files, website_files;
  std::string edge_manifest, golden_manifest, ceremony_manifest;

  // Each server initialiser calls tls(), and the first call also fills cert_der_ and the fixture
  // data used below. publish() comes last because it needs edge_spki for the allowlist and the
  // GitHub server's address for the asset links.
  QuorvelWorld()
      : edge_([this](const SimpleRequest& r) { return edge_answer(r); }, tls()),
        github_([this](const SimpleRequest& r) { return github_answer(r); }, tls()),
        website_([this](const SimpleRequest& r) { return serve(website_files, r); }, tls()),
        kds_([this](const SimpleRequest& r) { return kds_answer(r); }, tls()),
        pcs_([this](const SimpleRequest& r) { return pcs_answer(r); }, tls()) {
    auto id = qa::identity_from_cert_der(cert_der());
    edge_spki = id->spki_sha256;
    edge_cert_sha256 = id->cert_sha256;
    publish();
  }

  ~QuorvelWorld() {
    if (tls_) SSL_CTX_free(tls_);
  }

  std::string edge_url() const { return edge_.base_url(); }
  std::string github_url() const { return github_.base_url(); }
  std::string website_url() const { return website_.base_url(); }
  const SimpleHttpServer& github() const { return github_; }
  const SimpleHttpServer& website() const { return website_; }
  const SimpleHttpServer& edge() const { return edge_; }

  // The SEV-SNP evidence's MEASUREMENT as hex, and the launch digest manifests list for it.
  std::string snp_measurement_hex() const { return core::hex_encode(std::span(snp_report_template_).subspan(144, 48)); }
  // Derived from the report tls() builds with the default recipe. edge_answer() changes just
  // report_data in its recipe, so a recipe change that affects the measurement has to be made in
  // both places.
  std::string launch_digest() const { return qa::challenge_canonical_launch_digest(snp_measurement_hex()); }
  // The 32 bytes run from 0xE0 + 0 to 0xE0 + 31 = 0xFF, giving 64 hex digits. They are computed
  // here and not read from a quote, so they have to agree with the enclave measurement in the
  // fixture's quotes.
  std::string mrenclave() const {
    std::string out;
    for (int i = 0; i < 32; ++i) out += core::hex_encode(std::array<uint8_t, 1>{static_cast<uint8_t>(0xE0 + i)});
    return out;
  }

  // Used by both publish() and edge_answer(), so the manifest and the live answer name the same
  // measurement. After a change of evidence publish() must run again, or the manifest keeps the
  // old kind.
  qp::Measurement measurement() const {
    if (evidence == Evidence::Snp) return qp::Measurement::launch(launch_digest(), image_digest);
    return qp::Measurement::mrenclave(mrenclave());
  }

  // Rebuilds every document from the knobs.
  void publish() {
    ojson release;
    release["build_version"] = build_version;
    release["code_hash"] = code_hash;
    release["quote_formats"] = {"snp_report", "sgx_dcap_ecdsa"};
    release["golden_version"] = golden_version;
    release["policy_hash"] = policy_hash;
    release["measurement"] = measurement().to_json();
    ojson m;
    m["schema"] = "velmora-quorvel-edge-manifest/v1";
    m["key_id"] = "quorvel-attestation-v1";
    m["published_at"] = "2025-01-01T00:00:00Z";
    m["epoch"] = manifest_epoch;
    m["not_after"] = not_after;
    m["retired_grace_period_days"] = 30;
    m["policy"] = {{"max_quote_age_ms", 300000}, {"reject_debug", true}, {"require_session_spki_bind", true},
                   {"require_runtime_policy_pin", true}};
    // One region with one active release. The host name is the loopback address, which is also one
    // of the names in the servers' certificate.
    m["regions"] = ojson::array({{{"region", "global"}, {"hostnames", {"127.0.0.1"}}, {"active", {release}}}});
    // Kept as text because the signature covers these exact bytes. The website and the GitHub
    // release serve this same string; dumping it again elsewhere would risk a mismatch.
    edge_manifest = m.dump(2) + "\n";

    // The row holds both the launch digest and the enclave measurement, so the golden manifest
    // does not depend on the chosen evidence.
    ojson row;
    row["golden_version"] = golden_version;
    row["tls_key_policy"] = tls_key_policy;
    row["launch_digest"] = launch_digest();
    row["image_digest"] = image_digest;
    row["mr_enclave"] = mrenclave();
    ojson g;
    g["schema"] = "velmora-golden-digests-manifest/v1";
    g["key_id"] = "golden-digests-v1";
    g["published_at"] = "2025-01-01T00:00:00Z";
    g["epoch"] = golden_epoch;
    g["not_after"] = not_after;
    // The explicit array() makes "retired" an empty list; plain braces would not.
    g["roles"] = {{"quorvel", {{"backends", {{"sev-snp-cvm", {{"active", {row}}, {"retired", ojson::array()}}}}}}}};
    golden_manifest = g.dump(2) + "\n";

    ojson c;
    c["schema"] = "velmora-quorvel-tls-ceremony/v1";
    c["key_id"] = "quorvel-attestation-v1";
    c["published_at"] = "2025-01-01T00:00:00Z";
    c["epoch"] = 1;
    c["not_after"] = not_after;
    c["hostnames"] = {"127.0.0.1"};
    // With ceremony_lists_key off, another well-formed digest takes the key's place. The manifest
    // stays complete and correctly signed, so a verifier can fail on the missing key alone.
    c["active"] = {{{"ceremony_id", "ceremony-1"},
                    {"spki_sha256", ceremony_lists_key ? edge_spki : std::string(64, 'f')},
                    {"golden_version", golden_version},
                    {"published_at", "2025-01-01T00:00:00Z"}}};
    ceremony_manifest = c.dump(2) + "\n";

    website_files.clear();
    website_files["/.well-known/velmora/quorvel-attestation/global/manifest.json"] = edge_manifest;
    website_files["/.well-known/velmora/quorvel-attestation/global/manifest.sig"] = signer.sign(edge_manifest);
    website_files["/.well-known/velmora/golden/manifest.json"] = golden_manifest;
    website_files["/.well-known/velmora/golden/manifest.sig"] = signer.sign(golden_manifest);
    website_files["/.well-known/velmora/quorvel-tls-ceremony/manifest.json"] = ceremony_manifest;
    website_files["/.well-known/velmora/quorvel-tls-ceremony/manifest.sig"] = signer.sign(ceremony_manifest);

    // The paths contain the owner, repository and tag, so after a change of those knobs the old
    // entries would still be served without this.
    github_files.clear();
    // With the default knobs this is "/corvane-test/velmora-quorvel/releases/download/v1.4.2/".
    const std::string dl = "/" + owner + "/" + edge_repo + "/releases/download/" + release_tag + "/";
    // Digest, two spaces and file name, the line format of sha256sum.
    const std::string sums = (github_lists_code_hash ? code_hash : std::string(64, 'e')) + "  quorvel-edge.tar.gz\n";
    github_files[dl + "quorvel-edge-attest.json"] = edge_manifest;
    github_files[dl + "SHA256SUMS"] = sums;
    const std::string assets = asset_base.value_or(github_url());
    ojson rel;
    rel["tag_name"] = release_tag;
    rel["html_url"] = github_url() + "/" + owner + "/" + edge_repo + "/releases/tag/" + release_tag;
    rel["assets"] = {{{"name", "quorvel-edge-attest.json"}, {"browser_download_url", assets + dl + "quorvel-edge-attest.json"}},
                     {{"name", "SHA256SUMS"}, {"browser_download_url", assets + dl + "SHA256SUMS"}}};
    // API and download paths share one map, since deployment() gives the same address as API base
    // and web base.
    github_files["/repos/" + owner + "/" + edge_repo + "/releases/tags/" + release_tag] = rel.dump();
    github_files["/" + owner + "/" + golden_repo + "/releases/download/" + golden_tag + "/golden-digests.json"] =
        golden_manifest;
  }

  // The deployment values that point at this world.
  qa::Deployment deployment() const {
    qa::Deployment d;
    d.publishing_key_hex = signer.public_hex();
    d.default_edge = edge_url();
    d.website_base = website_url();
    d.github_api_base = github_url();
    d.github_web_base = github_url();
    d.github_owner = owner;
    d.edge_repo = edge_repo;
    // Differs from the default release_tag, v1.4.2. A request for this release gets a 404 here
    // unless a test publishes under that tag.
    d.default_release_tag = "v0.11.1";
    d.golden_repo = golden_repo;
    d.golden_tag = golden_tag;
    return d;
  }

  // A verification context for this world; `floor_dir` holds the epoch floors.
  qa::AttestContext context(const std::filesystem::path& floor_dir, const std::filesystem::path& kds_cache) const {
    qa::AttestContext ctx;
    ctx.deployment = deployment();
    ctx.roots_pem = pki.ca_cert_pem;
    ctx.tls.roots_pem = pki.ca_cert_pem;
    ctx.kds.base_url = kds_.base_url();
    ctx.kds.cache_dir = kds_cache;
    ctx.kds.roots_pem = pki.ca_cert_pem;
    // Waits between retries become no-ops, so a test of retries takes no real time.
    ctx.kds.sleep = [](std::chrono::seconds) {};
    // Points into this object, so the context must not outlive the world.
    ctx.kds.anchors = &snp.anchors();
    ctx.pcs.base_url = pcs_.base_url();
    ctx.pcs.roots_pem = pki.ca_cert_pem;
    // A proxy set in the environment must not divert requests meant for the loopback server.
    ctx.pcs.proxy_from_env = false;
    ctx.pcs.intel_root_pem = sgx_root_pem_;
    if (evidence == Evidence::Sgx) {
      // The test Intel chain and its documents are dated in 2030.
      ctx.now_unix = [] { return sgx_test::kNow; };
      ctx.pcs.now_unix = [] { return sgx_test::kNow; };
    }
    ctx.epoch_floor_dir = floor_dir;
    return ctx;
  }

  // The same as a test network profile for the program's test build.
  nlohmann::json profile() const {
    const auto d = deployment();
    nlohmann::json p;
    // The default release tag is the one deployment value left out of the profile.
    p["deployment"] = {{"publishing_key_hex", d.publishing_key_hex}, {"default_edge", d.default_edge},
                       {"website_base", d.website_base},             {"github_api_base", d.github_api_base},
                       {"github_web_base", d.github_web_base},       {"github_owner", d.github_owner},
                       {"edge_repo", d.edge_repo},                   {"golden_repo", d.golden_repo},
                       {"golden_tag", d.golden_tag}};
    p["roots_pem"] = pki.ca_cert_pem;
    p["kds_base_url"] = kds_.base_url();
    p["pcs_base_url"] = pcs_.base_url();
    p["intel_root_pem"] = sgx_root_pem_;
    const auto& a = snp.anchors();
    p["amd_roots"] = {{"milan", {{"ark_pem", a.milan.ark_pem}, {"ask_pem", a.milan.ask_pem}}},
                      {"genoa", {{"ark_pem", a.genoa.ark_pem}, {"ask_pem", a.genoa.ask_pem}}},
                      {"turin", {{"ark_pem", a.turin.ark_pem}, {"ask_pem", a.turin.ask_pem}}}};
    if (evidence == Evidence::Sgx) p["now_unix"] = sgx_test::kNow;
    return p;
  }

 private:
  // Makes the context on the first call and returns the same one to the later servers. As it runs
  // before any server exists, it also prepares the certificate bytes, the SGX root and the
  // template report that the constructor and publish() rely on.
  SSL_CTX* tls() {
    if (tls_) return tls_;
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(tls_, cert);
    SSL_CTX_use_PrivateKey(tls_, key);
    cert_der_ = testpki::der(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    sgx_root_pem_ = sgx.root_pem();
    snp_report_template_ = snp.report(snp_test::ReportRecipe{});
    return tls_;
  }
  const std::vector<uint8_t>& cert_der() const { return cert_der_; }

  SimpleReply serve(const std::map<std::string, std::string>& files, const SimpleRequest& r) {
    // The whole target is compared, query string included, so a request with an unexpected query
    // gets a 404.
    auto it = files.find(r.target);
    if (r.method != "GET" || it == files.end()) return {404, {}, "{\"message\":\"Not Found\"}"};
    return {200, {}, it->second};
  }

  SimpleReply github_answer(const SimpleRequest& r) {
    if (github_down) return {503, {}, "GitHub is having trouble"};
    return serve(github_files, r);
  }

  SimpleReply edge_answer(const SimpleRequest& r) {
    if (r.target == "/healthz") return {200, {}, "ok"};
    if (r.method != "POST" || r.target != "/v1/attestation/challenge") return {404, {}, "not found"};
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // leads to the 400 below.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("nonce_b64")) return {400, {}, "bad request"};
    const std::string nonce_b64 = body["nonce_b64"].get<std::string>();
    auto nonce = core::base64url_decode(nonce_b64);
    if (!nonce || nonce->size() != 32) return {400, {}, "bad nonce"};

    qp::EdgeIdentity id;
    // The claimed values go into both the report data and the reply, so the evidence agrees with
    // the claim. The mismatch shows only against the published manifest or, for claimed_spki, the
    // certificate actually served.
    id.build_version = claimed_build.value_or(build_version);
    id.code_hash = code_hash;
    id.measurement = measurement();
    id.tls_cert_spki_sha256 = claimed_spki.value_or(edge_spki);
    id.policy_hash = policy_hash;
    // Binds the caller's nonce and the identity into the evidence. The reply below must repeat the
    // same values, or a verifier that recomputes the report data gets a different result.
    auto rd = qp::build_report_data_v1(*nonce, id);
    if (!rd) return {500, {}, "binding failed"};

    std::string quote_b64, format;
    if (evidence == Evidence::Snp) {
      snp_test::ReportRecipe recipe;
      recipe.report_data = *rd;
      quote_b64 = core::base64_encode(snp.report(recipe));
      format = "snp_report";
    } else {
      sgx_test::QuoteRecipe recipe;
      recipe.report_data = *rd;
      auto built = sgx.build(recipe);
      // The quote is built before the lock is taken, which covers just the hand-over. A later
      // challenge replaces the collateral, so pcs_answer() serves what belongs to the latest
      // quote.
      std::lock_guard lock(collateral_mutex_);
      collateral_ = built.collateral;
      quote_b64 = core::base64_encode(built.quote);
      format = "sgx_dcap_ecdsa";
    }
    ojson edge;
    edge["build_version"] = id.build_version;
    edge["code_hash"] = id.code_hash;
    edge["measurement"] = id.measurement.to_json();
    edge["tls_cert_spki_sha256"] = id.tls_cert_spki_sha256;
    edge["policy_hash"] = policy_hash;
    ojson out;
    out["schema_version"] = 1;
    out["report_data_version"] = 1;
    out["edge"] = edge;
    // Echoed as the text received, not encoded again, so it compares equal to what the client
    // sent.
    out["challenge_nonce_b64"] = nonce_b64;
    out["quote_format"] = format;
    out["quote_b64"] = quote_b64;
    return {200, {{"Content-Type", "application/json"}}, out.dump()};
  }

  SimpleReply kds_answer(const SimpleRequest& r) {
    if (auto der = snp.vcek_for_request(r.target)) return {200, {}, std::string(der->begin(), der->end())};
    return {404, {}, "not found"};
  }

  SimpleReply pcs_answer(const SimpleRequest& r) {
    std::lock_guard lock(collateral_mutex_);
    const auto& c = collateral_;
    const std::string base = "/sgx/certification/v4";
    // rfind with position 0 tests for a prefix. The query after it is not checked, so any CA type
    // gets the same revocation list.
    if (r.target.rfind(base + "/pckcrl?", 0) == 0)
      return {200, {{"SGX-PCK-CRL-Issuer-Chain", pct_encode(c.pck_crl_issuer_chain)}},
              std::string(c.pck_crl.begin(), c.pck_crl.end())};
    // tcb_info is pasted in as text, because its signature covers the exact bytes and parsing and
    // dumping it could change them. The FMSPC asked for is not compared.
    if (r.target.rfind(base + "/tcb?fmspc=", 0) == 0)
      return {200, {{"TCB-Info-Issuer-Chain", pct_encode(c.tcb_info_issuer_chain)}},
              "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + core::hex_encode(c.tcb_info_signature) + "\"}"};
    if (r.target == base + "/qe/identity")
      return {200, {{"SGX-Enclave-Identity-Issuer-Chain", pct_encode(c.qe_identity_issuer_chain)}},
              "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" + core::hex_encode(c.qe_identity_signature) +
                  "\"}"};
    if (r.target == base + "/rootcacrl") return {200, {}, std::string(c.root_ca_crl.begin(), c.root_ca_crl.end())};
    return {404, {}, "not found"};
  }

  // This and the three members below must stay declared above the servers. Members are initialised
  // in declaration order, and tls() writes these while the servers are being initialised; declared
  // later, they would be reset or written before they exist.
  SSL_CTX* tls_ = nullptr;
  std::vector<uint8_t> cert_der_;
  std::string sgx_root_pem_;
  std::vector<uint8_t> snp_report_template_;
  std::mutex collateral_mutex_;  // written by the edge's thread, read by the PCS's
  qa::SgxCollateral collateral_;
  // Declared last, so they are destroyed first, before the maps, fixtures and mutex their handlers
  // use.
  SimpleHttpServer edge_, github_, website_, kds_, pcs_;
};

}  // namespace velmora::fakes
