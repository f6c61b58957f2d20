#pragma once
// The stages of the SGX DCAP check, shared by its files: the quote's layout and parser
// (sgx_quote.cpp), the PCK certificate's SGX extension (sgx_pck.cpp), chains, signed collateral
// and the TCB rules (sgx_tcb.cpp); fetching collateral lives in sgx_fetch.cpp.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossl.hpp"
#include "velmora/quorvel-attest/sgx.hpp"

namespace velmora::quorvel_attest::sgx_detail {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// ---- Quote layout (version 3) ---------------------------------------------------------------

inline constexpr size_t kHeaderLen = 48;
inline constexpr size_t kReportBodyLen = 384;
inline constexpr size_t kSignedLen = kHeaderLen + kReportBodyLen;  // 432
inline constexpr uint8_t kIntelQeVendorId[16] = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                                 0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};

// Offsets inside a report body (the enclave's and the quoting enclave's).
inline constexpr size_t kMiscSelect = 16, kAttributes = 48, kMrEnclave = 64, kMrSigner = 128, kIsvProdId = 256,
                        kIsvSvn = 258, kReportData = 320;

struct Quote {
  Span signed_part;   // header and enclave report body
  Span report_body;   // the enclave's report body
  Span isv_signature;
  Span attestation_key;
  Span qe_report;
  Span qe_signature;
  Span qe_auth;
  uint16_t cert_type = 0;
  Span cert_data;
};

// Failures are the texts after "DCAP verify: ".
std::expected<Quote, std::string> parse_quote(Span bytes);
// The PCK chain of certification data type 5 (leaf first).
std::expected<std::vector<ossl::X509Ptr>, std::string> pck_chain_of(const Quote& q);

// ---- PCK certificate extension ----------------------------------------------------------------

std::expected<PckFacts, std::string> pck_facts(X509* pck);

// ---- Clock ------------------------------------------------------------------------------------

int64_t system_now();

}  // namespace velmora::quorvel_attest::sgx_detail
