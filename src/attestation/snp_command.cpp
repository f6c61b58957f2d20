/*
 * Turns two base64 texts into a verdict on one SEV-SNP report. The VCEK is decoded here, while the
 * quote is handed on still encoded, together with the anchors and the time to check at. If
 * decoding or the check fails, the run ends with a report that carries the error text; otherwise
 * the verified fields are copied out.
 */
#include "attestation/snp_command.hpp"

#include "velmora/core/base64.hpp"
#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/snp.hpp"

namespace velmora::attestation {

// The other fields keep their defaults, so policyDebug false and guestSvn 0 mean nothing unless ok
// is true.
DesktopSnpCollateralResult DesktopSnpCollateralResult::failure(std::string error) {
  DesktopSnpCollateralResult r;
  r.error = std::move(error);
  return r;
}

nlohmann::ordered_json DesktopSnpCollateralResult::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["productName"] = product_name;
  j["launchMeasurementHex"] = launch_measurement_hex;
  j["reportDataHex"] = report_data_hex;
  j["chipIdHex"] = chip_id_hex;
  j["policyDebug"] = policy_debug;
  j["guestSvn"] = guest_svn;
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return j;
}

DesktopSnpCollateralResult verify_snp_with_collateral_blocking(const std::string& quote_b64,
                                                               const std::string& vcek_der_b64, bool reject_debug,
                                                               const quorvel_attest::SnpTrustAnchors& anchors,
                                                               std::chrono::system_clock::time_point at) {
  // A view into the caller's text, which outlives this call.
  std::string_view trimmed = core::trim_unicode(vcek_der_b64);
  auto vcek = core::base64_decode(trimmed);
  if (!vcek) {
    // For example, "-w==" fails the standard decoder because of "-", is cut to "-w" and decodes to
    // the single byte 0xFB.
    std::string_view unpadded = trimmed;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    vcek = core::base64url_decode(unpadded);
    // The text comes from the second decoder; the first one's error is dropped.
    if (!vcek) return DesktopSnpCollateralResult::failure("vcek_der_b64: " + vcek.error());
  }
  auto verified = quorvel_attest::verify_snp_quote_with_collateral(quote_b64, *vcek, reject_debug, anchors, at);
  if (!verified) return DesktopSnpCollateralResult::failure(verified.error().display());
  DesktopSnpCollateralResult r;
  r.ok = true;
  r.product_name = verified->product;
  r.launch_measurement_hex = verified->launch_measurement;
  r.report_data_hex = verified->report_data;
  r.chip_id_hex = verified->chip_id;
  r.policy_debug = verified->policy_debug;
  r.guest_svn = verified->guest_svn;
  return r;
}

}  // namespace velmora::attestation
