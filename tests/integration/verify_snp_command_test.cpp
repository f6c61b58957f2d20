/*
 * These tests check SNP attestation evidence at two levels: as JSON arguments sent through the
 * bridge dispatcher and the app's command table, and as direct calls to the blocking verifier. A
 * stored Milan report and its VCEK certificate serve as the good evidence, and the failing cases
 * damage or re-encode one input at a time. A check that fails must still produce a full report
 * with ok set to false, while malformed arguments must produce a command error. Reports with the
 * debug policy bit come from a fixture that supplies its own trust anchors.
 */
#include <gtest/gtest.h>

#include <future>

#include "../../libs/quorvel-attest/tests/snp_fixture.hpp"
#include "app/command_table.hpp"
#include "bridge/bridge.hpp"
#include "attestation/snp_command.hpp"
#include "velmora/core/base64.hpp"

namespace cmd = velmora::attestation;
using velmora::bridge::Json;

namespace {

std::vector<uint8_t> milan_report() { return snp_test::read_file(snp_test::data_path("snp/milan-report.bin")); }
std::vector<uint8_t> milan_vcek() { return snp_test::read_file(snp_test::data_path("snp/milan-vcek.der")); }

// Errors are returned untouched so that a test can tell a refused command from a report of
// failure. A successful reply is turned to text, checked for key order and parsed back, so callers
// compare what the page would receive.
velmora::bridge::CommandResult call(Json args) {
  static velmora::bridge::AppHandle app{"app.velmora.test", "Velmora", "0.0.0", std::nullopt, std::nullopt, std::nullopt};
  static velmora::bridge::StateTable states;
  velmora::bridge::Dispatcher dispatcher(velmora::app::build_command_table(), &app, &states);
  std::promise<velmora::bridge::CommandResult> p;
  auto f = p.get_future();
  // The callback holds the promise by reference, so this function must not return before f.get()
  // has the reply.
  EXPECT_TRUE(dispatcher.dispatch({"desktop_verify_snp_with_collateral", std::move(args), nullptr,
                                   [&](velmora::bridge::CommandResult r) { p.set_value(std::move(r)); }}));
  auto r = f.get();
  if (!r) return r;
  // The report reaches the page as text in its own key order.
  const std::string text = velmora::bridge::result_text(*r);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("{\"ok\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"productName\""), text.find("\"launchMeasurementHex\"")) << text;
  EXPECT_LT(text.find("\"guestSvn\""), text.find("\"error\"")) << text;
  return Json::parse(text);
}

const Json kFailureShape = {{"ok", false},          {"productName", ""}, {"launchMeasurementHex", ""},
                            {"reportDataHex", ""},  {"chipIdHex", ""},   {"policyDebug", false},
                            {"guestSvn", 0},        {"error", nullptr}};

}  // namespace

TEST(VerifySnpCommand, RealMilanEvidenceVerifiesThroughTheCommandTable) {
  const std::string report = velmora::core::base64_encode(milan_report());
  // A null value here means the argument is left out. This report has no debug bit, so all three
  // variants must give the same result.
  for (Json reject : {Json(), Json(true), Json(false)}) {
    Json args = {{"quoteB64", report}, {"vcekDerB64", velmora::core::base64_encode(milan_vcek())}};
    if (!reject.is_null()) args["rejectDebug"] = reject;
    auto r = call(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 8u);
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["productName"], "Milan");
    EXPECT_EQ((*r)["launchMeasurementHex"],
              "7a1e5c266c0108dbc9bb94fa926951320940915d0aafb42464bd88b579ea158d3e1a0dc39b2c60bd95b9c480cd81841f");
    EXPECT_EQ((*r)["reportDataHex"].get<std::string>().substr(0, 8), "d447b55d");
    // 128 hex digits are 64 bytes.
    EXPECT_EQ((*r)["chipIdHex"].get<std::string>().size(), 128u);
    EXPECT_EQ((*r)["policyDebug"], false);
    EXPECT_EQ((*r)["guestSvn"], 0);
    EXPECT_TRUE((*r)["error"].is_null());
  }
}

TEST(VerifySnpCommand, FailuresAreReportsNotErrors) {
  auto forged = milan_report();
  // One flipped bit keeps the length and the base64 valid, so the failure has to come from the
  // VCEK/chain check.
  forged[0x90] ^= 1;  // inside MEASUREMENT
  const std::string vcek = velmora::core::base64_encode(milan_vcek());
  std::string vcek_pem = "-----BEGIN CERTIFICATE-----\n" + vcek + "\n-----END CERTIFICATE-----\n";
  struct Case {
    Json args;
    std::string error_start;
  } cases[] = {
      {{{"quoteB64", velmora::core::base64_encode(forged)}, {"vcekDerB64", vcek}}, "quote: SNP VCEK/chain verify: "},
      {{{"quoteB64", "%%%"}, {"vcekDerB64", vcek}}, "quote: quote_b64: "},
      {{{"quoteB64", velmora::core::base64_encode(milan_report())}, {"vcekDerB64", vcek_pem}}, "vcek_der_b64: "},
      {{{"quoteB64", velmora::core::base64_encode(milan_report())}, {"vcekDerB64", "AAAA"}}, "quote: VCEK parse: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    ASSERT_TRUE(r) << "a failed check must still answer with a report: " << r.error();
    // The error text varies, so it is taken out and nulled before the other fields are compared
    // with the fixed shape. A missing error becomes an empty string and fails the prefix test
    // below.
    Json shape = *r;
    std::string error = shape["error"].is_string() ? shape["error"].get<std::string>() : "";
    shape["error"] = nullptr;
    EXPECT_EQ(shape, kFailureShape);
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
  }
  // Malformed arguments are refused by the command layer, before any check.
  auto wrong_type = call({{"quoteB64", "x"}, {"vcekDerB64", vcek}, {"rejectDebug", "yes"}});
  EXPECT_FALSE(wrong_type);
  auto missing = call({{"vcekDerB64", vcek}});
  EXPECT_FALSE(missing);
}

TEST(VerifySnpCommand, CertificateFormsAndTheDebugSwitch) {
  const std::string report = velmora::core::base64_encode(milan_report());
  std::string url_padded = velmora::core::base64url_encode(milan_vcek());
  while (url_padded.size() % 4) url_padded += '=';
  auto r = cmd::verify_snp_with_collateral_blocking(report, " " + url_padded + "\n", true);
  EXPECT_TRUE(r.ok) << r.error.value_or("");

  snp_test::SnpFixture f;
  snp_test::ReportRecipe debug;
  // OR keeps the recipe's other policy bits.
  debug.policy |= velmora::quorvel_attest::kSnpPolicyDebug;
  const std::string debug_report = velmora::core::base64_encode(f.report(debug));
  const std::string vcek = velmora::core::base64_encode(f.vcek_der(velmora::quorvel_attest::SnpProduct::Milan));
  auto refused = cmd::verify_snp_with_collateral_blocking(debug_report, vcek, true, f.anchors());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "policy: SNP report has debug policy bit set");
  // Only the flag differs from the refused call, which ties that refusal to the debug bit.
  auto allowed = cmd::verify_snp_with_collateral_blocking(debug_report, vcek, false, f.anchors());
  ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");
  EXPECT_TRUE(allowed.policy_debug);
  EXPECT_EQ(allowed.to_json().dump().rfind(R"({"ok":true,"productName":"Milan","launchMeasurementHex":)", 0), 0u);
}
