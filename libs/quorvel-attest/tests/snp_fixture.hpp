/*
 * Issues certificates and signs reports that agree with each other because both derive from the
 * same ReportRecipe. The constructor builds the three generations top down and publishes their ARK
 * and ASK as trust anchors. report() lays out and signs a report, vcek_der() gives the matching
 * certificate, and vcek_for_request() recovers a recipe from a request path so that a fake server
 * can answer it. One VCEK key serves all generations, and certificates made on demand are kept in
 * a map behind a mutex.
 */
#pragma once
// Our own AMD-shaped test hierarchy (ARK -> ASK -> VCEK per generation, RSASSA-PSS SHA-384,
// P-384 VCEK) and a builder of signed SEV-SNP reports, for what the real evidence cannot reach.
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_pki.hpp"
#include "velmora/quorvel-attest/snp.hpp"

namespace snp_test {

namespace pki = velmora::testpki;
namespace qa = velmora::quorvel_attest;

// A file that cannot be opened yields an empty vector and no error, so a wrong path shows up later
// as a parse or length failure.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string data_path(const std::string& rel) {
  return std::string(VELMORA_SOURCE_DIR) + "/libs/quorvel-attest/tests/data/" + rel;
}

struct Generation {
  pki::Key ark_key, ask_key;
  pki::Cert ark, ask, vcek;
};

// Pass the same recipe to report() and vcek_der(). The SPLs and the fill end up in both, and a
// difference makes the certificate belong to another chip or TCB.
struct ReportRecipe {
  uint32_t version = 3;
  uint8_t family = 0x19, model = 0x01;
  uint64_t policy = 0x30000;
  uint32_t guest_svn = 7;
  uint8_t bl = 3, tee = 0, snp = 8, ucode = 115;
  uint8_t fmc = 1;      // Turin layout only
  uint8_t fill = 0x5a;  // report data, measurement and chip id bytes
  std::optional<std::array<uint8_t, 64>> report_data;  // instead of the fill
  std::optional<std::array<uint8_t, 48>> measurement;  // instead of the fill
};

class SnpFixture {
 public:
  SnpFixture() : vcek_key_(pki::ec_key("P-384")) {
    const char* names[] = {"Milan", "Genoa", "Turin"};
    // The index doubles as the SnpProduct value, so names must follow the order of that enum.
    for (int i = 0; i < 3; ++i) {
      Generation& g = gens_[i];
      g.ark_key = pki::rsa_key(1024);
      g.ask_key = pki::rsa_key(1024);
      std::string n = names[i];
      pki::CertRecipe ark{{{"CN", "ARK-" + n}}, 1};
      ark.ca = true;
      ark.pss = true;
      // A null issuer together with its own key makes the ARK self-signed. The ASK and VCEK below
      // need their issuer to exist, which fixes the order.
      g.ark = pki::issue(ark, g.ark_key.get(), nullptr, g.ark_key.get());
      pki::CertRecipe ask{{{"CN", "SEV-" + n}}, 2};
      ask.ca = true;
      ask.pss = true;
      g.ask = pki::issue(ask, g.ask_key.get(), g.ark.get(), g.ark_key.get());
      g.vcek = issue_vcek(static_cast<qa::SnpProduct>(i), ReportRecipe{});
    }
    anchors_.milan = {pki::pem(gens_[0].ark.get()), pki::pem(gens_[0].ask.get())};
    anchors_.genoa = {pki::pem(gens_[1].ark.get()), pki::pem(gens_[1].ask.get())};
    anchors_.turin = {pki::pem(gens_[2].ark.get()), pki::pem(gens_[2].ask.get())};
  }

  const qa::SnpTrustAnchors& anchors() const { return anchors_; }
  Generation& gen(qa::SnpProduct p) { return gens_[static_cast<int>(p)]; }
  // The VCEK AMD would issue for the chip and TCB of reports made from `r` (default recipe: the
  // generation's own VCEK).
  std::vector<uint8_t> vcek_der(qa::SnpProduct p, const ReportRecipe& r = {}) {
    // The key must name each recipe field that reaches vcek_extensions, or two different recipes
    // would share a certificate. The default recipe for Genoa gives "1/90/3/0/8/115/1".
    auto key_of = [p](const ReportRecipe& x) {
      return std::to_string(static_cast<int>(p)) + "/" + std::to_string(x.fill) + "/" + std::to_string(x.bl) + "/" +
             std::to_string(x.tee) + "/" + std::to_string(x.snp) + "/" + std::to_string(x.ucode) + "/" +
             std::to_string(x.fmc);
    };
    const std::string key = key_of(r);
    std::lock_guard lock(mutex_);  // fake servers call this from their threads
    auto it = issued_.find(key);
    if (it == issued_.end()) it = issued_.emplace(key, pki::der(issue_vcek(p, r).get())).first;
    return it->second;
  }

  // What a key distribution service answers for `target` ("/vcek/v1/Milan/<chip>?blSPL=.."):
  // the VCEK of the chip and TCB it names, or nothing for another path.
  std::optional<std::vector<uint8_t>> vcek_for_request(const std::string& target) {
    for (auto p : {qa::SnpProduct::Milan, qa::SnpProduct::Genoa, qa::SnpProduct::Turin}) {
      const std::string prefix = "/vcek/v1/" + std::string(qa::snp_product_text(p)) + "/";
      if (target.rfind(prefix, 0) != 0 || target.size() < prefix.size() + 2) continue;
      ReportRecipe r;
      // Undoes the chip id formula of report(), whose first byte is fill ^ 416, cut to 8 bits. A
      // fill of 0x5a gives 0x5a ^ 0xa0 = 0xfa, and "fa" in the path leads back to 0x5a. The rest
      // of the chip id is not read.
      r.fill = static_cast<uint8_t>(std::stoi(target.substr(prefix.size(), 2), nullptr, 16) ^ (416 & 0xff));
      auto level = [&](const std::string& name, uint8_t& out) {
        auto at = target.find(name + "=");
        // stoi stops at the next "&". A parameter that is absent leaves the recipe's default in
        // place.
        if (at != std::string::npos) out = static_cast<uint8_t>(std::stoi(target.substr(at + name.size() + 1)));
      };
      level("blSPL", r.bl);
      level("teeSPL", r.tee);
      level("snpSPL", r.snp);
      level("ucodeSPL", r.ucode);
      return vcek_der(p, r);
    }
    return std::nullopt;
  }

  // AMD's VCEK extensions: SPLs as DER INTEGERs, hwID as the raw chip id (8 bytes on Turin).
  static std::vector<pki::Extension> vcek_extensions(qa::SnpProduct p, const ReportRecipe& r) {
    // DER integers are signed, so values from 0x80 up need a leading zero byte: 115 becomes 02 01
    // 73, but 200 becomes 02 02 00 C8.
    auto integer = [](uint8_t v) {
      return v < 0x80 ? std::vector<uint8_t>{0x02, 0x01, v} : std::vector<uint8_t>{0x02, 0x02, 0x00, v};
    };
    const std::string arc = "1.3.6.1.4.1.3704.1.";
    std::vector<pki::Extension> out = {{arc + "3.1", integer(r.bl)},
                                       {arc + "3.2", integer(r.tee)},
                                       {arc + "3.3", integer(r.snp)},
                                       {arc + "3.8", integer(r.ucode)}};
    if (p == qa::SnpProduct::Turin) out.push_back({arc + "3.9", integer(r.fmc)});
    std::vector<uint8_t> hwid;
    // Must stay the same formula as the chip id in report().
    for (size_t i = 416; i < (p == qa::SnpProduct::Turin ? 424 : 480); ++i) hwid.push_back(static_cast<uint8_t>(r.fill ^ i));
    out.push_back({arc + "4", hwid});
    return out;
  }

  pki::Cert issue_vcek(qa::SnpProduct p, const ReportRecipe& r, pki::CertRecipe base = {{{"CN", "SEV-VCEK"}}, 3}) {
    Generation& g = gen(p);
    base.pss = true;
    auto ext = vcek_extensions(p, r);
    // Appended, so extensions the caller put in base survive.
    base.extensions.insert(base.extensions.end(), ext.begin(), ext.end());
    return pki::issue(base, vcek_key_.get(), g.ask.get(), g.ask_key.get());
  }
  EVP_PKEY* vcek_key() { return vcek_key_.get(); }

  // A report signed by `key` (default: the VCEK key).
  std::vector<uint8_t> report(const ReportRecipe& s, EVP_PKEY* key = nullptr) {
    std::vector<uint8_t> b(qa::kSnpReportLen, 0);
    auto put32 = [&](size_t off, uint32_t v) {
      // Little-endian, as the report format has it.
      for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, s.version);
    put32(4, s.guest_svn);
    put32(8, static_cast<uint32_t>(s.policy));
    put32(12, static_cast<uint32_t>(s.policy >> 32));
    put32(0x34, 1);
    for (size_t i = 80; i < 192; ++i) b[i] = static_cast<uint8_t>(s.fill + i);
    if (s.report_data) std::copy(s.report_data->begin(), s.report_data->end(), b.begin() + 80);
    if (s.measurement) std::copy(s.measurement->begin(), s.measurement->end(), b.begin() + 144);
    // The Turin layout puts fmc first and moves the next levels up by one byte. Reports below
    // version 3 carry no family, so they take the older layout whatever the recipe says.
    if (s.version >= 3 && s.family == 0x1A) {
      b[384] = s.fmc;
      b[385] = s.bl;
      b[386] = s.tee;
      b[387] = s.snp;
    } else {
      b[384] = s.bl;
      b[385] = s.tee;
      b[390] = s.snp;
    }
    b[391] = s.ucode;
    if (s.version >= 3) {
      b[392] = s.family;
      b[393] = s.model;
    }
    for (size_t i = 416; i < 480; ++i) b[i] = static_cast<uint8_t>(s.fill ^ i);
    // Comes last because the signature covers the fields above; after changing a signed byte, call
    // sign() again.
    sign(b, key ? key : vcek_key_.get());
    return b;
  }

  static void sign(std::vector<uint8_t>& b, EVP_PKEY* key) {
    auto sig = pki::ecdsa_raw(key, std::span(b).first(qa::kSnpSignedLen), EVP_sha384(), 48, true);
    // Clears both 72-byte halves, 0x2A0 to 0x2E8 and 0x2E8 to 0x330. Each number fills only 48
    // bytes, so 24 zero bytes follow it and nothing of an earlier signature remains.
    std::fill(b.begin() + 0x2A0, b.begin() + 0x330, 0);
    std::copy(sig.begin(), sig.begin() + 48, b.begin() + 0x2A0);
    std::copy(sig.begin() + 48, sig.end(), b.begin() + 0x2E8);
  }

 private:
  pki::Key vcek_key_;
  Generation gens_[3];
  qa::SnpTrustAnchors anchors_;
  std::mutex mutex_;
  // Keyed by the text from key_of and touched only while mutex_ is held.
  std::map<std::string, std::vector<uint8_t>> issued_;
};

}  // namespace snp_test
