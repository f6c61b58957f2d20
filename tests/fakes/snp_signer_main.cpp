// SEV-SNP evidence for the fake gateway world: genuine-format attestation reports signed by a
// test AMD-shaped chain (ARK -> ASK -> VCEK), made fresh for each run.
//   snp-fake-signer
// prints one line "ready {amd_roots, vcek_der_b64}" (the roots in the test profile's form),
// then answers each request line {"report_data_hex", "measurement_hex", "debug"} with one line
// {"report_b64"} (or {"error"}). It stops when its standard input closes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "../../libs/quorvel-attest/tests/snp_fixture.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"

namespace {

template <size_t N>
bool fixed_hex(const nlohmann::json& j, const char* key, std::optional<std::array<uint8_t, N>>& out) {
  if (!j.contains(key)) return true;
  if (!j[key].is_string()) return false;
  auto bytes = velmora::core::hex_decode(j[key].get<std::string>());
  if (!bytes || bytes->size() != N) return false;
  std::array<uint8_t, N> a{};
  std::copy(bytes->begin(), bytes->end(), a.begin());
  out = a;
  return true;
}

}  // namespace

int main() {
  snp_test::SnpFixture snp;
  const auto& a = snp.anchors();
  nlohmann::ordered_json ready;
  ready["amd_roots"] = {{"milan", {{"ark_pem", a.milan.ark_pem}, {"ask_pem", a.milan.ask_pem}}},
                        {"genoa", {{"ark_pem", a.genoa.ark_pem}, {"ask_pem", a.genoa.ask_pem}}},
                        {"turin", {{"ark_pem", a.turin.ark_pem}, {"ask_pem", a.turin.ask_pem}}}};
  ready["vcek_der_b64"] = velmora::core::base64_encode(snp.vcek_der(velmora::quorvel_attest::SnpProduct::Milan));
  std::cout << "ready " << ready.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = nlohmann::json::parse(line, nullptr, false);
    snp_test::ReportRecipe recipe;
    nlohmann::ordered_json out;
    if (!req.is_object() || !fixed_hex(req, "report_data_hex", recipe.report_data) ||
        !fixed_hex(req, "measurement_hex", recipe.measurement)) {
      out["error"] = "bad request";
    } else {
      if (req.value("debug", false)) recipe.policy |= uint64_t{1} << 19;
      out["report_b64"] = velmora::core::base64_encode(snp.report(recipe));
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
