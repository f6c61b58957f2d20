#pragma once
// AMD SEV-SNP attestation reports: parsing, the guest-policy rules, the ARK -> ASK -> VCEK
// chain (RSASSA-PSS SHA-384) and the report signature (ECDSA P-384 over bytes 0x000-0x29F,
// R and S little-endian), with the VCEK either supplied by the caller or fetched from AMD's
// key distribution service through an on-disk cache.
//
// All operations block; call them on the runtime's pool for blocking work.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::quorvel_attest {

inline constexpr size_t kSnpReportLen = 1184;
inline constexpr size_t kSnpSignedLen = 0x2A0;
inline constexpr uint64_t kSnpPolicyMigrateMa = 1ull << 18;
inline constexpr uint64_t kSnpPolicyDebug = 1ull << 19;

// The fields of AMD's ATTESTATION_REPORT that the program reads.
struct SnpReport {
  uint32_t version = 0;
  uint32_t guest_svn = 0;
  uint64_t policy = 0;
  uint32_t signature_algo = 0;
  std::array<uint8_t, 64> report_data{};
  std::array<uint8_t, 48> measurement{};
  // REPORTED_TCB by the product's layout: Milan and Genoa keep the boot loader, TEE, SNP and
  // microcode levels in bytes 0, 1, 6 and 7; Turin (family 0x1A) has FMC, boot loader, TEE and
  // SNP in bytes 0 to 3 and microcode in byte 7.
  struct Tcb {
    uint8_t boot_loader = 0, tee = 0, snp = 0, microcode = 0;
    std::optional<uint8_t> fmc;  // Turin layout only
  } reported_tcb;
  bool has_cpuid = false;  // report version 3 and later
  uint8_t cpuid_family = 0;
  uint8_t cpuid_model = 0;
  std::array<uint8_t, 64> chip_id{};
  std::vector<uint8_t> bytes;  // the whole report
};

// The result of a successful check.
struct SnpVerifyReport {
  std::string product;             // "Milan", "Genoa" or "Turin": whose AMD roots verified it
  std::string launch_measurement;  // MEASUREMENT, 96 lower-case hex digits
  std::string report_data;         // REPORT_DATA, 128 lower-case hex digits
  std::string chip_id;             // CHIP_ID, 128 lower-case hex digits
  bool policy_debug = false;       // POLICY bit 19
  uint32_t guest_svn = 0;
};

// Standard base64 (canonical padding), else URL-safe without padding after dropping trailing
// "=", else URL-safe with exact padding; the last attempt's message when all fail. The text
// is trimmed first.
std::expected<std::vector<uint8_t>, std::string> decode_b64_flexible(std::string_view text);

// A report must be 1184 bytes of report version 2 or later.
std::expected<SnpReport, std::string> parse_snp_report(std::span<const uint8_t> bytes);

// The product rule: CPUID family 0x19 is Milan below model 0x10 and Genoa from it; family
// 0x1A is Turin; no CPUID information (report version 2) or another family is Genoa.
SnpProduct snp_product_of(const SnpReport& report);
std::string_view snp_product_name(const SnpReport& report);

// The raw report of any accepted evidence form (raw report, or the {"v":2,"kind":"sev-snp",
// "report_b64":...} wrapper), in standard base64 with padding.
AttestResult<std::string> raw_snp_report_b64(std::string_view quote_b64);

// Verifies a raw report (standard base64) against a VCEK given as DER.
// A report without CPUID information takes its product from the VCEK's issuer ("SEV-Milan",
// "SEV-Genoa", "SEV-Turin"); otherwise the product rule applies.
// Besides the ARK -> ASK -> VCEK signatures, the VCEK must belong to this report: its hwID
// extension equals CHIP_ID (Turin: the first 8 bytes), its blSPL, teeSPL, snpSPL and ucodeSPL
// extensions (and Turin's fmcSPL) equal REPORTED_TCB, and the three certificates are inside
// their validity periods at `at`.
AttestResult<SnpVerifyReport> verify_snp_report_with_collateral(
    std::string_view report_b64, std::span<const uint8_t> vcek_der, bool reject_debug,
    const SnpTrustAnchors& anchors = SnpTrustAnchors::pinned(),
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// raw_snp_report_b64 followed by verify_snp_report_with_collateral.
AttestResult<SnpVerifyReport> verify_snp_quote_with_collateral(
    std::string_view quote_b64, std::span<const uint8_t> vcek_der, bool reject_debug,
    const SnpTrustAnchors& anchors = SnpTrustAnchors::pinned(),
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Where the VCEK comes from when the library fetches it.
struct KdsOptions {
  std::string base_url;                // AMD's key distribution service, no trailing "/"
  std::filesystem::path cache_dir;     // certificate cache folder
  std::string_view roots_pem;          // roots trusted for HTTPS (production: the web roots)
  bool proxy_from_env = false;
  std::function<void(std::chrono::seconds)> sleep;  // waits between attempts
  const SnpTrustAnchors* anchors = &SnpTrustAnchors::pinned();
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock

  // AMD's service, the cache folder of the environment, the built-in web roots, a real sleep.
  static KdsOptions production();
};

inline constexpr std::string_view kAmdKdsBaseUrl = "https://kdsintf.amd.com";
inline constexpr std::string_view kDefaultKdsCacheDir = "/var/tmp/velmora-kds-cache";

// QUORVEL_KDS_CACHE_DIR when set to valid UTF-8 (even empty, which names the current folder),
// else /var/tmp/velmora-kds-cache.
std::filesystem::path kds_cache_dir_from_env();

// base + "/vcek/v1/" + product + "/" + CHIP_ID hex + "?blSPL=NN&teeSPL=NN&snpSPL=NN&ucodeSPL=NN".
std::string kds_vcek_url(std::string_view base_url, SnpProduct product, const SnpReport& report);

// The cache file name of a request URL: every character other than an ASCII letter or digit
// becomes "_".
std::string kds_cache_file_name(std::string_view url);

// Unwraps and parses the report, applies the policy rules before any request, takes the VCEK
// from the cache or fetches it (up to five attempts, waiting 5, 15, 30 and 60 seconds; 429 and
// transport failures are retried), stores a fetched certificate that chains in the cache
// (created user-private where this creates it), then verifies. A cached file that does not
// verify this report (any reason: a shared folder may hold anything) counts as a miss: the
// certificate is fetched once and the fetched one decides.
AttestResult<SnpVerifyReport> verify_snp_report(std::string_view quote_b64, bool reject_debug,
                                                const KdsOptions& options);

// SHA-256 of the trimmed, ASCII-lower-cased measurement text, as 64 lower-case hex digits:
// the launch-digest form that edge manifests and golden digests list.
std::string challenge_canonical_launch_digest(std::string_view measurement_hex);

}  // namespace velmora::quorvel_attest
