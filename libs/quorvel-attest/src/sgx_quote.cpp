/*
 * Splits a raw version 3 quote into its fields and reads the platform facts from the PCK
 * certificate it carries. The fields are views into the caller's buffer, so that buffer must
 * outlive the Quote. Only structure is checked here: signatures and certificate chains are
 * verified in dcap_verify, which uses the same parser. Fetching collateral runs parser, chain and
 * extension reader in a row to learn what to request.
 */
#include <cstring>
#include <optional>

#include "sgx_internal.hpp"
#include "velmora/core/byte_cursor.hpp"

namespace velmora::quorvel_attest {
namespace sgx_detail {

std::expected<Quote, std::string> parse_quote(Span b) {
  // At least 436 bytes: this covers the header reads below and lets the first take and u32 be
  // dereferenced unchecked.
  if (b.size() < kSignedLen + 4) return std::unexpected("quote too short: " + std::to_string(b.size()) + " bytes");
  const uint16_t version = core::le16(b, 0);
  if (version != 3) return std::unexpected("unsupported quote version " + std::to_string(version));
  const uint16_t key_type = core::le16(b, 2);
  if (key_type != 2) return std::unexpected("unsupported attestation key type " + std::to_string(key_type));
  if (std::memcmp(b.data() + 12, kIntelQeVendorId, 16) != 0) return std::unexpected(std::string("unknown QE vendor"));
  Quote q;
  core::ByteCursor cur(b);
  q.signed_part = *cur.take(kSignedLen);
  q.report_body = q.signed_part.subspan(kHeaderLen, kReportBodyLen);
  // The length must match exactly, so padding after the quote is refused.
  if (*cur.u32() != cur.remaining())
    return std::unexpected(std::string("quote signature data length does not match"));
  auto isv_signature = cur.take(64);
  auto attestation_key = cur.take(64);
  auto qe_report = cur.take(kReportBodyLen);
  auto qe_signature = cur.take(64);
  auto auth_len = cur.u16();
  // Each step runs only if the one before it succeeded. A value in cert_len therefore proves that
  // auth and cert_type hold one too, which is why the test below names only cert_len.
  auto auth = auth_len ? cur.take(*auth_len) : std::nullopt;
  auto cert_type = auth ? cur.u16() : std::nullopt;
  auto cert_len = cert_type ? cur.u32() : std::nullopt;
  if (!isv_signature || !attestation_key || !qe_report || !qe_signature || !cert_len)
    return std::unexpected(std::string("quote signature data truncated"));
  auto cert = cur.take(*cert_len);
  if (!cert) return std::unexpected(std::string("quote certification data truncated"));
  if (!cur.at_end()) return std::unexpected(std::string("quote signature data has trailing bytes"));
  q.isv_signature = *isv_signature;
  q.attestation_key = *attestation_key;
  q.qe_report = *qe_report;
  q.qe_signature = *qe_signature;
  q.qe_auth = *auth;
  q.cert_type = *cert_type;
  q.cert_data = *cert;
  return q;
}

std::expected<std::vector<ossl::X509Ptr>, std::string> pck_chain_of(const Quote& q) {
  if (q.cert_type != 5)
    return std::unexpected("unsupported certification data type " + std::to_string(q.cert_type) + " (want 5)");
  std::string_view pem(reinterpret_cast<const char*>(q.cert_data.data()), q.cert_data.size());
  auto certs = ossl::certs_from_pem(pem);
  if (!certs) return std::unexpected("PCK chain: " + certs.error());
  return certs;
}

}  // namespace sgx_detail

// Works on an unverified quote, so the result should only steer which collateral is fetched;
// dcap_verify derives the facts again after validating the chain.
std::expected<PckFacts, std::string> sgx_quote_pck_facts(std::span<const uint8_t> quote) {
  auto q = sgx_detail::parse_quote(quote);
  if (!q) return std::unexpected(q.error());
  auto chain = sgx_detail::pck_chain_of(*q);
  if (!chain) return std::unexpected(chain.error());
  return sgx_detail::pck_facts(chain->front().get());
}

}  // namespace velmora::quorvel_attest
