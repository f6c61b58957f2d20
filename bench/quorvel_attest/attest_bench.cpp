// Verifications per second of the attestation evidence, each beside its baseline: the bare
// public-key operations that any verifier of the same evidence must perform, on certificates
// and keys parsed once beforehand.
//   BM_SnpVerifyWithVcek      the real Milan report against its VCEK (chain and report signature)
//   BM_SnpVerifyCachedFetch   the fetching path answered from the certificate cache (own test roots)
//   BM_SnpBaseline            ARK, ASK and VCEK RSA-PSS verifications and the P-384 report signature
//   BM_DcapVerifyWithCollateral  the real SGX quote with its collateral at a clock inside its window
//   BM_DcapBaseline           PCK chain path validation and the four P-256 signature checks
// Run: build/test/bench/quorvel_attest/bench_quorvel_attest
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/ecdsa.h>
#include <openssl/x509_vfy.h>

#include "../bench_checks.hpp"
#include "snp_fixture.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/quorvel-attest/sgx.hpp"
#include "velmora/quorvel-attest/snp.hpp"

namespace qa = velmora::quorvel_attest;
namespace fs = std::filesystem;

namespace {

// The function-local static reads the file on the first call and hands out the same bytes
// afterwards. Google Benchmark may call a benchmark function several times while it settles the
// iteration count, and those calls do not read the disk again.
const std::vector<uint8_t>& milan_report() {
  static auto r = snp_test::read_file(snp_test::data_path("snp/milan-report.bin"));
  return r;
}
const std::vector<uint8_t>& milan_vcek() {
  static auto v = snp_test::read_file(snp_test::data_path("snp/milan-vcek.der"));
  return v;
}

void BM_SnpVerifyWithVcek(benchmark::State& state) {
  // The Base64 text is built before the loop, so encoding stays out of the timing.
  const std::string report = velmora::core::base64_encode(milan_report());
  for (auto _ : state) {
    auto v = qa::verify_snp_quote_with_collateral(report, milan_vcek(), true);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  // One item per iteration turns the reported item rate into verifications per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnpVerifyWithVcek);

void BM_SnpVerifyCachedFetch(benchmark::State& state) {
  // Static, so the test roots and keys are made once however often the function is called, and the
  // pointer stored in o.anchors stays valid throughout.
  static snp_test::SnpFixture f;
  // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kds-bench-XXXXXX").string();
  fs::path cache(::mkdtemp(tmpl.data()));
  auto report = f.report({});
  qa::KdsOptions o;
  o.base_url = "http://127.0.0.1:9";  // never asked: the cache answers
  o.cache_dir = cache;
  o.anchors = &f.anchors();
  auto parsed = qa::parse_snp_report(report);
  auto der = f.vcek_der(qa::SnpProduct::Milan);
  // The file name comes from the same base URL, product and report fields as the lookup in the
  // loop. If one of them differed, the cache would miss and the run would turn to the network. The
  // temporary stream closes at the end of this statement, so the file is complete before the first
  // iteration.
  std::ofstream(cache / qa::kds_cache_file_name(qa::kds_vcek_url(o.base_url, qa::SnpProduct::Milan, *parsed)),
                std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  const std::string b64 = velmora::core::base64_encode(report);
  for (auto _ : state) {
    auto v = qa::verify_snp_report(b64, true, o);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(cache);
}
BENCHMARK(BM_SnpVerifyCachedFetch);

// Parses the first certificate of the text only; the caller owns the result, which is null if
// parsing fails. The BIO reads the caller's memory without copying it, so the text must live until
// BIO_free.
X509* pem_cert(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// Takes r and s as two fixed-width integers of coord bytes each, little-endian when le is set, and
// re-encodes them as the DER signature that EVP_DigestVerify expects. This conversion runs on each
// call, so its small cost is part of the baselines.
bool ecdsa_raw_verify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* msg, size_t len, const uint8_t* r, const uint8_t* s,
                      int coord, bool le) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, le ? BN_lebin2bn(r, coord, nullptr) : BN_bin2bn(r, coord, nullptr),
                 le ? BN_lebin2bn(s, coord, nullptr) : BN_bin2bn(s, coord, nullptr));
  unsigned char* der = nullptr;
  // A null output pointer makes OpenSSL allocate the buffer, hence the OPENSSL_free below.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  // Compared with 1 because errors may give a negative value, which would count as true.
  bool ok = EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len), msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

void BM_SnpBaseline(benchmark::State& state) {
  X509* ark = pem_cert(qa::pinned::amd_milan_ark_pem());
  X509* ask = pem_cert(qa::pinned::amd_milan_ask_pem());
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = milan_vcek().data();
  X509* vcek = d2i_X509(nullptr, &p, static_cast<long>(milan_vcek().size()));
  // The get0 keys are borrowed from their certificates: they are not freed here and last only as
  // long as the certificates do.
  EVP_PKEY* ark_key = X509_get0_pubkey(ark);
  EVP_PKEY* ask_key = X509_get0_pubkey(ask);
  EVP_PKEY* vcek_key = X509_get0_pubkey(vcek);
  const auto& r = milan_report();
  for (auto _ : state) {
    // The ARK is self-signed, so its own key checks it, then the ASK, whose key checks the VCEK.
    // The report signature covers the first 0x2A0 bytes; r starts right after them and s 72 bytes
    // later, at 0x2E8.
    bool ok = X509_verify(ark, ark_key) == 1 && X509_verify(ask, ark_key) == 1 && X509_verify(vcek, ask_key) == 1 &&
              ecdsa_raw_verify(vcek_key, EVP_sha384(), r.data(), 0x2A0, r.data() + 0x2A0, r.data() + 0x2E8, 72, true);
    if (!ok) state.SkipWithError("baseline failed");
  }
  state.SetItemsProcessed(state.iterations());
  X509_free(ark);
  X509_free(ask);
  X509_free(vcek);
}
BENCHMARK(BM_SnpBaseline);

// In seconds, as OpenSSL's verification time expects. A fixed clock keeps the recorded collateral
// valid whatever day the benchmark runs.
const int64_t kInsideWindow = *velmora::core::parse_iso_ms("2025-06-20T00:00:00Z") / 1000;

struct RealSgx {
  std::vector<uint8_t> quote = snp_test::read_file(snp_test::data_path("sgx/quote.bin"));
  qa::SgxCollateral collateral;
  RealSgx() {
    auto text = snp_test::read_file(snp_test::data_path("sgx/collateral.json"));
    collateral = *qa::SgxCollateral::from_json(nlohmann::json::parse(text.begin(), text.end()));
  }
};

void BM_DcapVerifyWithCollateral(benchmark::State& state) {
  static RealSgx sgx;
  for (auto _ : state) {
    auto v = qa::verify_quote_with_collateral_at(sgx.quote, sgx.collateral, true, kInsideWindow,
                                                 qa::pinned::intel_sgx_root_pem());
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DcapVerifyWithCollateral);

void BM_DcapBaseline(benchmark::State& state) {
  static RealSgx sgx;
  const auto& q = sgx.quote;
  const auto& c = sgx.collateral;
  // Parsed once: the root, the PCK chain from the quote, the collateral signer, the CRLs and
  // the attestation key.
  X509* root = pem_cert(qa::pinned::intel_sgx_root_pem());
  // The signed part of the quote is bytes 0 to 431 and a 4-byte length follows, so the signature
  // data starts at 436.
  const size_t sig = 436;
  // A little-endian 16-bit length. Bytes 0x20 0x00 give 32, which puts the certificate text at 436
  // + 578 + 32 + 6 = 1052.
  const size_t auth_len = q[sig + 576] | (q[sig + 577] << 8);
  const size_t cert_at = sig + 578 + auth_len + 6;
  std::string chain_pem(q.begin() + static_cast<long>(cert_at), q.end());
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  // Successive reads from one BIO continue where the last stopped, so the order matters: the PCK
  // certificate comes first, its issuer second.
  X509* pck = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  X509* inter = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509* tcb_signer = pem_cert(c.tcb_info_issuer_chain);
  auto crl = [](const std::vector<uint8_t>& d) {
    const unsigned char* p = d.data();
    return d2i_X509_CRL(nullptr, &p, static_cast<long>(d.size()));
  };
  X509_CRL* root_crl = crl(c.root_ca_crl);
  X509_CRL* pck_crl = crl(c.pck_crl);
  auto att_key = qa::pinned::intel_sgx_root_pem();  // keep the linker honest about the anchors
  (void)att_key;
  // The quote stores only the 64 bytes of X and Y; the leading 0x04 marks an uncompressed point,
  // 65 bytes in all.
  std::vector<uint8_t> point = {0x04};
  point.insert(point.end(), q.begin() + sig + 64, q.begin() + sig + 128);
  EVP_PKEY* ak = nullptr;
  {
    // The parameters point at these buffers without copying, so point must stay unchanged until
    // EVP_PKEY_fromdata returns.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
                           OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &ak, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
  }
  for (auto _ : state) {
    // Store and context are rebuilt in each iteration, so their set-up counts as part of path
    // validation.
    X509_STORE* store = X509_STORE_new();
    // The store takes its own references, so freeing it leaves the root and the CRLs usable for
    // the next iteration.
    X509_STORE_add_cert(store, root);
    X509_STORE_add_crl(store, root_crl);
    X509_STORE_add_crl(store, pck_crl);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, inter);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, pck, untrusted);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), kInsideWindow);
    // CRL_CHECK alone covers only the leaf; CRL_CHECK_ALL extends it to the whole chain, which is
    // why both CRLs are in the store.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    // Frees the stack but not its elements; inter is needed again in the next iteration.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    // The signatures cover the exact JSON text, so the stored bytes are hashed as they are.
    const auto* tcb = reinterpret_cast<const uint8_t*>(c.tcb_info.data());
    const auto* qe = reinterpret_cast<const uint8_t*>(c.qe_identity.data());
    // The root vouches for the collateral signer, whose key checks the TCB info and the QE
    // identity. The PCK key checks the 384 bytes at sig + 128, and the attestation key the first
    // 432 bytes of the quote. The r and s values here are 32 bytes each, big-endian.
    ok = ok && X509_verify(tcb_signer, X509_get0_pubkey(root)) == 1 &&
         ecdsa_raw_verify(X509_get0_pubkey(tcb_signer), EVP_sha256(), tcb, c.tcb_info.size(),
                          c.tcb_info_signature.data(), c.tcb_info_signature.data() + 32, 32, false) &&
         ecdsa_raw_verify(X509_get0_pubkey(tcb_signer), EVP_sha256(), qe, c.qe_identity.size(),
                          c.qe_identity_signature.data(), c.qe_identity_signature.data() + 32, 32, false) &&
         ecdsa_raw_verify(X509_get0_pubkey(pck), EVP_sha256(), q.data() + sig + 128, 384, q.data() + sig + 512,
                          q.data() + sig + 544, 32, false) &&
         ecdsa_raw_verify(ak, EVP_sha256(), q.data(), 432, q.data() + sig, q.data() + sig + 32, 32, false);
    if (!ok) state.SkipWithError("baseline failed");
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_free(ak);
  X509_CRL_free(root_crl);
  X509_CRL_free(pck_crl);
  X509_free(tcb_signer);
  X509_free(pck);
  X509_free(inter);
  X509_free(root);
}
BENCHMARK(BM_DcapBaseline);

}  // namespace

VELMORA_BENCH_MAIN()
