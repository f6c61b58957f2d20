/*
 * Verifies SNP reports end to end while the chip certificate comes from a fake key distribution
 * service on a local server. Each run hands a built report to the verifier with its own options:
 * server address, cache folder, trust anchors and a sleep hook that records waits instead of
 * pausing. The tests then judge the outcome by the number of requests, the recorded waits and the
 * files left in the cache. Cache file names derive from the full request URL, so expected names
 * are built from the server's base URL and the path for the report.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/simple_http_server.hpp"
#include "snp_fixture.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/web_roots.hpp"

namespace qa = velmora::quorvel_attest;
namespace fs = std::filesystem;
using qa::SnpProduct;
using snp_test::ReportRecipe;
using snp_test::SnpFixture;
using velmora::core::base64_encode;
using velmora::fakes::SimpleReply;
using velmora::fakes::SimpleRequest;
using velmora::fakes::SimpleHttpServer;

namespace {

// Built on first use and then shared, so the reports, the certificates served and the anchors
// trusted come from the same object.
SnpFixture& fixture() {
  static SnpFixture f;
  return f;
}

// Returns a child that does not exist yet, so a test can see whether the verifier creates it and
// with which permissions. The unique parent also gives tests room for neighbours of the cache
// folder.
fs::path fresh_dir() {
  std::string tmpl = (fs::path(testing::TempDir()) / "kds-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  return fs::path(d) / "cache";
}

// A fake key distribution service: answers with the statuses in `script` first, then serves
// the test VCEK of the product, chip and TCB named in the request.
struct FakeKds {
  // Used up in request order: with {429, 429} the third request is the first to get a real answer.
  std::vector<int> script;
  std::atomic<size_t> next{0};
  // Declared last on purpose. The handler uses script and next, so they must be constructed before
  // the server starts and destroyed after it stops.
  SimpleHttpServer server;

  explicit FakeKds(std::vector<int> s = {}, SSL_CTX* tls = nullptr)
      : script(std::move(s)), server([this](const SimpleRequest& r) { return answer(r); }, tls) {}

  SimpleReply answer(const SimpleRequest& r) {
    size_t i = next++;
    if (i < script.size()) return {script[i], {}, "slow down"};
    if (auto der = fixture().vcek_for_request(r.target))
      return {200, {{"Content-Type", "application/x-x509-ca-cert"}}, std::string(der->begin(), der->end())};
    return {404, {}, "not found"};
  }
};

struct KdsRun {
  qa::KdsOptions options;
  std::vector<int> sleeps;

  KdsRun(const std::string& base, const fs::path& cache) {
    options.base_url = base;
    options.cache_dir = cache;
    options.anchors = &fixture().anchors();
    // The hook captures this, so a copied or moved KdsRun would still record into the original
    // object's list. Keep each run where it was constructed.
    options.sleep = [this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); };
  }
  qa::AttestResult<qa::SnpVerifyReport> verify(const std::vector<uint8_t>& report, bool reject_debug = true) {
    return qa::verify_snp_report(base64_encode(report), reject_debug, options);
  }
};

// An empty base leaves just the path and query. That string matches the target seen by the server
// and, with the base URL in front, gives the name of the cache entry.
std::string milan_path(const std::vector<uint8_t>& report) {
  auto r = qa::parse_snp_report(report);
  return qa::kds_vcek_url("", SnpProduct::Milan, *r);
}

void write_file(const fs::path& p, const std::string& content) {
  // Lets a test plant an entry before the verifier has created the cache folder.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(KdsFetch, FetchesOnceThenAnswersFromTheCache) {
  FakeKds kds;
  fs::path cache = fresh_dir();
  KdsRun run(kds.server.base_url(), cache);
  auto report = fixture().report({});
  auto first = run.verify(report);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->product, "Milan");
  ASSERT_EQ(kds.server.requests(), 1);
  EXPECT_EQ(kds.server.seen()[0].method, "GET");
  EXPECT_EQ(kds.server.seen()[0].target, milan_path(report));
  EXPECT_EQ(kds.server.seen()[0].header("User-Agent"), "");
  const fs::path file = cache / qa::kds_cache_file_name(kds.server.base_url() + milan_path(report));
  auto der = fixture().vcek_der(SnpProduct::Milan);
  EXPECT_EQ(slurp(file), std::string(der.begin(), der.end()));

  // The folder this created (with its missing parent) is this user's alone.
  for (const fs::path& d : {cache, cache.parent_path() / "nested" / "cache"}) {
    // The second folder has an empty cache of its own, so it costs a second request, which the
    // count after the loop includes.
    if (d != cache) {
      KdsRun nested(kds.server.base_url(), d);
      ASSERT_TRUE(nested.verify(report));
    }
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    ASSERT_EQ(::stat(d.parent_path().c_str(), &st), 0);
    // The first folder's parent was made by mkdtemp, so only the nested one shows which mode the
    // verifier gives to parents it creates.
    if (d != cache) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << d.parent_path();
    }
  }
  ASSERT_EQ(kds.server.requests(), 2);

  auto second = run.verify(report);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(kds.server.requests(), 2);  // no request: the cache answered
  EXPECT_TRUE(run.sleeps.empty());
  // Nothing but the certificate is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
}

TEST(KdsFetch, UnusableCacheEntriesAreFetchedAgain) {
  auto report = fixture().report({});
  auto milan_der = fixture().vcek_der(SnpProduct::Milan);
  auto genoa_der = fixture().vcek_der(SnpProduct::Genoa);
  // Differs from the report under test in its TCB alone, so checking the chain or the product
  // would not be enough to reject this certificate.
  ReportRecipe other_tcb;
  other_tcb.ucode = 116;
  auto other_tcb_der = fixture().vcek_der(SnpProduct::Milan, other_tcb);
  struct Case {
    std::string name;
    // Receives the exact path the verifier will look up, so the planted entry is found and has to
    // be rejected for its content or type.
    std::function<void(const fs::path& file)> plant;
  } cases[] = {
      {"empty file", [](const fs::path& f) { write_file(f, ""); }},
      {"not a certificate", [](const fs::path& f) { write_file(f, "garbage"); }},
      {"certificate of another generation",
       [&](const fs::path& f) { write_file(f, std::string(genoa_der.begin(), genoa_der.end())); }},
      // Chains to the right roots, but was issued for another TCB: a shared folder may hold one.
      {"certificate of this generation for another TCB",
       [&](const fs::path& f) { write_file(f, std::string(other_tcb_der.begin(), other_tcb_der.end())); }},
      {"link to a valid certificate",
       [&](const fs::path& f) {
         write_file(f.parent_path().parent_path() / "elsewhere.der", std::string(milan_der.begin(), milan_der.end()));
         fs::create_directories(f.parent_path());
         fs::create_symlink(f.parent_path().parent_path() / "elsewhere.der", f);
       }},
  };
  for (const auto& c : cases) {
    FakeKds kds;
    fs::path cache = fresh_dir();
    KdsRun run(kds.server.base_url(), cache);
    const fs::path file = cache / qa::kds_cache_file_name(kds.server.base_url() + milan_path(report));
    c.plant(file);
    auto v = run.verify(report);
    ASSERT_TRUE(v) << c.name << ": " << v.error().display();
    // One request means the planted entry was not accepted and the first download was enough.
    EXPECT_EQ(kds.server.requests(), 1) << c.name;
    // The fetched certificate replaced the planted entry (a link is replaced, not written through).
    EXPECT_FALSE(fs::is_symlink(file)) << c.name;
    EXPECT_EQ(slurp(file), std::string(milan_der.begin(), milan_der.end())) << c.name;
  }
}

TEST(KdsFetch, CacheFolderThatIsALinkIsNeitherReadNorWritten) {
  FakeKds kds;
  fs::path cache = fresh_dir();
  fs::path real = cache.parent_path() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, cache);
  KdsRun run(kds.server.base_url(), cache);
  auto report = fixture().report({});
  ASSERT_TRUE(run.verify(report));
  ASSERT_TRUE(run.verify(report));
  // Without a usable cache both verifications still succeed, each with a download of its own, and
  // nothing appears behind the link.
  EXPECT_EQ(kds.server.requests(), 2);
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(KdsFetch, RetriesTooManyRequestsWithGrowingWaits) {
  auto report = fixture().report({});
  {
    // Four refusals are followed by waits of 5, 15, 30 and 60 seconds. The fifth request is past
    // the end of the script and gets the certificate.
    FakeKds kds({429, 429, 429, 429});
    KdsRun run(kds.server.base_url(), fresh_dir());
    auto v = run.verify(report);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(run.sleeps, (std::vector<int>{5, 15, 30, 60}));
    EXPECT_EQ(kds.server.requests(), 5);
  }
  {
    // A fifth 429 uses up the attempts: it is reported at once, with no wait after it.
    FakeKds kds({429, 429, 429, 429, 429});
    KdsRun run(kds.server.base_url(), fresh_dir());
    auto v = run.verify(report);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), "http: GET " + kds.server.base_url() + milan_path(report) + ": HTTP 429");
    EXPECT_EQ(run.sleeps, (std::vector<int>{5, 15, 30, 60}));
    EXPECT_EQ(kds.server.requests(), 5);
  }
  // These statuses are final on the first answer, with no wait and no second request.
  for (int status : {404, 500, 302}) {
    FakeKds kds({status});
    KdsRun run(kds.server.base_url(), fresh_dir());
    auto v = run.verify(report);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(),
              "http: GET " + kds.server.base_url() + milan_path(report) + ": HTTP " + std::to_string(status));
    EXPECT_TRUE(run.sleeps.empty());
    EXPECT_EQ(kds.server.requests(), 1);
  }
}

TEST(KdsFetch, TransportFailuresAreRetriedThenReported) {
  std::string base;
  {
    FakeKds gone;
    base = gone.server.base_url();
  }  // the port is closed now
  fs::path cache = fresh_dir();
  KdsRun run(base, cache);
  auto report = fixture().report({});
  auto v = run.verify(report);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, qa::AttestError::Kind::Http);
  EXPECT_EQ(v.error().text.rfind("GET " + base + milan_path(report) + ": ", 0), 0u) << v.error().text;
  // A failed connection follows the same pattern as a 429, with four waits and then the error. The
  // cache folder is not created when there is nothing to store.
  EXPECT_EQ(run.sleeps.size(), 4u);
  EXPECT_FALSE(fs::exists(cache));
}

TEST(KdsFetch, PolicyIsCheckedBeforeAnyRequest) {
  FakeKds kds;
  KdsRun run(kds.server.base_url(), fresh_dir());
  ReportRecipe debug;
  debug.policy |= qa::kSnpPolicyDebug;
  ReportRecipe migrate;
  migrate.policy |= qa::kSnpPolicyMigrateMa;
  // A debug policy is refused by default, and the migration policy even with reject_debug off.
  // Both fail before the network is used, hence the count of zero.
  EXPECT_EQ(run.verify(fixture().report(debug)).error().kind, qa::AttestError::Kind::Policy);
  EXPECT_EQ(run.verify(fixture().report(migrate), false).error().kind, qa::AttestError::Kind::Policy);
  EXPECT_EQ(kds.server.requests(), 0);
  // The same debug report passes once the caller allows it, and the result still tells that debug
  // is on.
  auto allowed = run.verify(fixture().report(debug), false);
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_TRUE(allowed->policy_debug);
}

TEST(KdsFetch, FetchPathKeepsTheCpuidProductRule) {
  // A version-2 report carries no CPUID information: the request names Genoa, and Genoa's
  // roots are used, whatever generation the chip is.
  FakeKds kds;
  KdsRun run(kds.server.base_url(), fresh_dir());
  ReportRecipe v2;
  v2.version = 2;
  auto v = run.verify(fixture().report(v2));
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->product, "Genoa");
  // This checks the request itself, since the product in the result could be right for another
  // reason.
  EXPECT_EQ(kds.server.seen()[0].target.rfind("/vcek/v1/Genoa/", 0), 0u);

  ReportRecipe turin;
  turin.family = 0x1A;
  turin.bl = 10;
  auto t = run.verify(fixture().report(turin));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->product, "Turin");
  // For Turin the query opens with blSPL, and the values are padded to two digits: 0 becomes 00
  // and 8 becomes 08. Index 1 is this request because the version-2 report made the first one on
  // the same server.
  EXPECT_NE(kds.server.seen()[1].target.find("?blSPL=10&teeSPL=00&snpSPL=08&ucodeSPL=115"), std::string::npos);
}

TEST(KdsFetch, HttpsTrustsOnlyTheRootsItIsGiven) {
  namespace pki = velmora::testpki;
  auto ca_key = pki::ec_key("P-256");
  pki::CertRecipe ca_recipe{{{"CN", "Test Root"}}, 1};
  ca_recipe.ca = true;
  // With no issuer certificate and its own key as the signing key, this is a self-signed root.
  auto ca = pki::issue(ca_recipe, ca_key.get(), nullptr, ca_key.get());
  auto leaf_key = pki::ec_key("P-256");
  pki::CertRecipe leaf_recipe{{{"CN", "127.0.0.1"}}, 2};
  leaf_recipe.sans = {"IP:127.0.0.1", "DNS:localhost"};
  auto leaf = pki::issue(leaf_recipe, leaf_key.get(), ca.get(), ca_key.get());
  SSL_CTX* tls = pki::server_tls(leaf.get(), leaf_key.get());
  FakeKds kds({}, tls);
  // SSL_CTX is reference counted, so this gives up only the test's own reference. The handshakes
  // below rely on the server holding another.
  SSL_CTX_free(tls);
  ASSERT_EQ(kds.server.base_url().rfind("https://", 0), 0u);
  auto report = fixture().report({});

  const std::string test_roots = pki::pem(ca.get());
  KdsRun trusted(kds.server.base_url(), fresh_dir());
  trusted.options.roots_pem = test_roots;
  auto ok = trusted.verify(report);
  ASSERT_TRUE(ok) << ok.error().display();

  // A separate cache folder matters here: with the first run's folder, the stored certificate
  // could answer without a handshake.
  KdsRun web_roots(kds.server.base_url(), fresh_dir());
  web_roots.options.roots_pem = velmora::core::web_roots_pem();
  auto refused = web_roots.verify(report);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, qa::AttestError::Kind::Http);
  EXPECT_EQ(kds.server.requests(), 1);  // the refused handshakes never reached the handler
}

TEST(KdsFetch, EmptyCacheFolderNameIsTheCurrentFolder) {
  // QUORVEL_KDS_CACHE_DIR is used unchanged, even when empty: a file name joined to nothing.
  const char* saved = std::getenv("QUORVEL_KDS_CACHE_DIR");
  // Copied because the setenv call below may invalidate the pointer returned by getenv. The
  // pointer itself is later used only to tell set from unset.
  const std::string saved_value = saved ? saved : "";
  ::setenv("QUORVEL_KDS_CACHE_DIR", "", 1);
  EXPECT_EQ(qa::kds_cache_dir_from_env(), fs::path());
  ::unsetenv("QUORVEL_KDS_CACHE_DIR");
  // Unset and empty differ: only an unset variable selects the default folder.
  EXPECT_EQ(qa::kds_cache_dir_from_env(), fs::path(std::string(qa::kDefaultKdsCacheDir)));
  if (saved) ::setenv("QUORVEL_KDS_CACHE_DIR", saved_value.c_str(), 1);

  const fs::path here = fresh_dir().parent_path();
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is switched just for the two
  // verifications and then put back.
  fs::current_path(here);
  FakeKds kds;
  KdsRun run(kds.server.base_url(), fs::path());
  auto report = fixture().report({});
  ASSERT_TRUE(run.verify(report));
  ASSERT_TRUE(run.verify(report));
  fs::current_path(before);
  // The second verification found the file that the first had written to the working directory.
  EXPECT_EQ(kds.server.requests(), 1);
  EXPECT_TRUE(fs::exists(here / qa::kds_cache_file_name(kds.server.base_url() + milan_path(report))));
}
