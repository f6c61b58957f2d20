#pragma once
// The roots the verifier pins, compiled into the program from resources/trust-anchors:
// AMD's SEV-SNP root (ARK) and signing (ASK) certificates per processor generation, and the
// Intel SGX Root CA. Verifiers take their anchors as parameters; these are the production values.
#include <string>
#include <string_view>

namespace velmora::quorvel_attest {

namespace pinned {
std::string_view amd_milan_ark_pem();
std::string_view amd_milan_ask_pem();
std::string_view amd_genoa_ark_pem();
std::string_view amd_genoa_ask_pem();
std::string_view amd_turin_ark_pem();
std::string_view amd_turin_ask_pem();
std::string_view intel_sgx_root_pem();
}  // namespace pinned

enum class SnpProduct { Milan, Genoa, Turin };

// "Milan", "Genoa", "Turin".
std::string_view snp_product_text(SnpProduct p);

// One generation's ARK and ASK, PEM.
struct SnpRoots {
  std::string ark_pem;
  std::string ask_pem;
};

struct SnpTrustAnchors {
  SnpRoots milan;
  SnpRoots genoa;
  SnpRoots turin;

  const SnpRoots& for_product(SnpProduct p) const;
  // The pinned AMD certificates.
  static const SnpTrustAnchors& pinned();
};

}  // namespace velmora::quorvel_attest
