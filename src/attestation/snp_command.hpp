#pragma once
// The body of desktop_verify_snp_with_collateral: one SEV-SNP report checked against the VCEK
// the interface supplies, always answered with a report (failures have ok false).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::attestation {

struct DesktopSnpCollateralResult {
  bool ok = false;
  std::string product_name;
  std::string launch_measurement_hex;
  std::string report_data_hex;
  std::string chip_id_hex;
  bool policy_debug = false;
  uint32_t guest_svn = 0;
  std::optional<std::string> error;

  static DesktopSnpCollateralResult failure(std::string error);
  // Keys: ok, productName, launchMeasurementHex, reportDataHex, chipIdHex, policyDebug,
  // guestSvn, error.
  nlohmann::ordered_json to_json() const;
};

// Decodes the certificate (standard base64, else URL-safe without its trailing "=") and runs
// the check against the given anchors (production: the pinned AMD roots).
DesktopSnpCollateralResult verify_snp_with_collateral_blocking(
    const std::string& quote_b64, const std::string& vcek_der_b64, bool reject_debug,
    const quorvel_attest::SnpTrustAnchors& anchors = quorvel_attest::SnpTrustAnchors::pinned(),
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace velmora::attestation
