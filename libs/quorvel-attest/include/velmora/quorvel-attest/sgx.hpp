#pragma once
// Intel SGX DCAP quote verification, written on OpenSSL: quote v3 parsing (ECDSA P-256
// attestation key, certification data type 5), the PCK chain to the pinned Intel SGX Root CA
// with the root and PCK revocation lists, the QE report signature and its binding to the
// attestation key, the enclave report signature, TCB info and QE identity signatures over the
// exact served bytes, FMSPC and PCE-ID from the PCK certificate, the TCB level and status.
//
// Collateral comes from Intel's provisioning certification service (version 4 interface) and
// is fetched fresh for every verification; nothing is cached. All operations block.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

// Everything needed besides the quote, in the shapes the service serves.
struct SgxCollateral {
  std::string pck_crl_issuer_chain;      // PEM
  std::vector<uint8_t> root_ca_crl;      // DER (PEM or hex text are accepted too)
  std::vector<uint8_t> pck_crl;          // DER (PEM or hex text are accepted too)
  std::string tcb_info_issuer_chain;     // PEM: TCB signing certificate, then the root
  std::string tcb_info;                  // the exact signed text of the "tcbInfo" object
  std::vector<uint8_t> tcb_info_signature;     // r || s, 64 bytes
  std::string qe_identity_issuer_chain;  // PEM
  std::string qe_identity;               // the exact signed text of the "enclaveIdentity" object
  std::vector<uint8_t> qe_identity_signature;  // r || s, 64 bytes

  // Reads the record with hex strings for the CRLs and signatures.
  static std::expected<SgxCollateral, std::string> from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
};

// The result of a successful verification.
struct SgxVerifyReport {
  std::string mrenclave;    // 64 lower-case hex digits
  std::string mrsigner;     // 64 lower-case hex digits
  std::string report_data;  // 128 lower-case hex digits
  uint16_t isv_prod_id = 0;
  uint16_t isv_svn = 0;
  bool debug = false;       // ATTRIBUTES bit 1
  std::string tcb_status;   // "UpToDate", "SWHardeningNeeded", "OutOfDate", ...
};

// The platform facts taken from a quote's PCK certificate (used to ask for its collateral).
struct PckFacts {
  std::array<uint8_t, 6> fmspc{};
  std::array<uint8_t, 2> pce_id{};
  std::array<uint16_t, 16> tcb_components{};
  uint16_t pce_svn = 0;
  std::string ca;  // "processor" or "platform": which PCK CA issued it
};

// The PCK certificate facts of a quote (certification data type 5).
std::expected<PckFacts, std::string> sgx_quote_pck_facts(std::span<const uint8_t> quote);

// Verifies the quote against the collateral at `now_unix` (seconds) with `intel_root_pem` as
// the only trust anchor. Failures: quote kind "DCAP verify: ..."; a TCB status containing
// "revoked" is refused with the policy kind "TCB revoked: <status>"; a debug enclave with
// `reject_debug` with the policy kind "SGX quote indicates debug enclave".
AttestResult<SgxVerifyReport> verify_quote_with_collateral_at(std::span<const uint8_t> quote,
                                                              const SgxCollateral& collateral, bool reject_debug,
                                                              int64_t now_unix, std::string_view intel_root_pem);

// The same at the current time against the pinned Intel SGX Root CA.
AttestResult<SgxVerifyReport> verify_quote_with_collateral(std::span<const uint8_t> quote,
                                                           const SgxCollateral& collateral, bool reject_debug);

struct PcsOptions {
  std::string base_url;                 // Intel's provisioning certification service, no trailing "/"
  std::string_view roots_pem;           // roots trusted for HTTPS (production: the web roots)
  bool proxy_from_env = true;
  std::string_view intel_root_pem;      // the SGX trust anchor (production: the pinned root)
  std::function<int64_t()> now_unix;    // the clock (production: the system clock)

  static PcsOptions production();
};

inline constexpr std::string_view kIntelPcsBaseUrl = "https://api.trustedservices.intel.com";

// Fetches the collateral of a quote: the PCK CRL of the quote's PCK CA, the TCB info of its
// FMSPC, the QE identity and the root CA CRL, with the issuer chains from the response headers.
std::expected<SgxCollateral, std::string> fetch_sgx_collateral(std::span<const uint8_t> quote, const PcsOptions& options);

// Decodes the quote (standard base64), fetches its collateral ("PCS collateral: ..." on
// failure) and verifies it at the options' clock.
AttestResult<SgxVerifyReport> verify_sgx_dcap_quote(std::string_view quote_b64, bool reject_debug,
                                                    const PcsOptions& options);

}  // namespace velmora::quorvel_attest
