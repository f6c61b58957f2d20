/*
 * Decides whether an SEV-SNP attestation report was signed by a chip key that chains to the given
 * roots, and returns its measurement, report data and chip id as hex. Data goes one way:
 * unwrapping and base64 decoding, parsing at fixed offsets, the policy check, then verify_parsed,
 * which checks the chain, the binding to chip and TCB, and the report signature. Callers either
 * bring the VCEK themselves or let verify_snp_report look in a folder cache and then ask the key
 * distribution service. Until verify_parsed succeeds, the parsed fields are unproven input,
 * including those that pick the product and the request URL.
 */
#include "velmora/quorvel-attest/snp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "der.hpp"
#include "ossl.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/byte_cursor.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/web_roots.hpp"
#include "velmora/quorvel-attest/http.hpp"

namespace velmora::quorvel_attest {

namespace {

using core::le32;
using core::le64;

// Has no bounds check of its own: the caller must know that off + N lies inside b.
// parse_snp_report meets this by refusing a wrong length before its first call.
template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> b, size_t off) {
  std::array<uint8_t, N> out{};
  std::copy(b.begin() + static_cast<ptrdiff_t>(off), b.begin() + static_cast<ptrdiff_t>(off + N), out.begin());
  return out;
}

// URL-safe alphabet with exact padding.
std::expected<std::vector<uint8_t>, std::string> base64url_padded_decode(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    // Characters of the standard alphabet are refused before the mapping, since afterwards they
    // could not be told from translated ones. For example "-_8=" becomes "+/8=" and decodes, while
    // "+/8=" given here is an error.
    if (c == '+' || c == '/') return std::unexpected(std::string("invalid base64url character '") + c + "'");
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return core::base64_decode(t);
}

}  // namespace

// Tries the standard alphabet, then URL-safe with its padding stripped, then URL-safe with its
// padding kept. Only the error of the last attempt is returned, so text holding a '+' that fails
// all three is reported as having an invalid base64url character.
std::expected<std::vector<uint8_t>, std::string> decode_b64_flexible(std::string_view text) {
  std::string_view t = core::trim_unicode(text);
  if (auto a = core::base64_decode(t)) return std::move(*a);
  std::string_view unpadded = t;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  if (auto b = core::base64url_decode(unpadded)) return std::move(*b);
  return base64url_padded_decode(t);
}

// Reads fields only and proves nothing about who made the report. The exact length test comes
// first because the fixed offsets below rely on it.
std::expected<SnpReport, std::string> parse_snp_report(std::span<const uint8_t> b) {
  if (b.size() != kSnpReportLen)
    return std::unexpected("report is " + std::to_string(b.size()) + " bytes, expected " + std::to_string(kSnpReportLen));
  SnpReport r;
  r.version = le32(b, 0);
  if (r.version < 2) return std::unexpected("unsupported report version " + std::to_string(r.version));
  r.guest_svn = le32(b, 4);
  r.policy = le64(b, 8);
  r.signature_algo = le32(b, 0x34);
  r.report_data = take<64>(b, 80);
  r.measurement = take<48>(b, 144);
  // Family and model are read only from version 3 on. For version 2 has_cpuid stays false, and the
  // product has to come from a default or from the certificate.
  r.has_cpuid = r.version >= 3;
  if (r.has_cpuid) {
    r.cpuid_family = b[392];
    r.cpuid_model = b[393];
  }
  constexpr size_t kTcb = 384;
  // The TCB bytes are laid out differently for family 0x1A: fmc, boot loader, tee and snp sit at
  // 384 to 387. Otherwise boot loader and tee are at 384 and 385 and snp is at 390. Microcode is
  // at 391 in both. Reading with the wrong layout would make the SPL comparison with the VCEK fail
  // or compare unrelated bytes.
  if (r.has_cpuid && r.cpuid_family == 0x1A) {
    r.reported_tcb.fmc = b[kTcb];
    r.reported_tcb.boot_loader = b[kTcb + 1];
    r.reported_tcb.tee = b[kTcb + 2];
    r.reported_tcb.snp = b[kTcb + 3];
  } else {
    r.reported_tcb.boot_loader = b[kTcb];
    r.reported_tcb.tee = b[kTcb + 1];
    r.reported_tcb.snp = b[kTcb + 6];
  }
  r.reported_tcb.microcode = b[kTcb + 7];
  r.chip_id = take<64>(b, 416);
  // The raw bytes are kept because the signature covers them, not the parsed fields; verify_parsed
  // slices both the signed part and the signature out of this copy.
  r.bytes.assign(b.begin(), b.end());
  return r;
}

// Picks the product from family and model: family 0x19 with model 0x01 is Milan, with model 0x11
// Genoa. Genoa is also the answer for a report without CPUID and for an unknown family, so this
// result alone does not show that the report named a product. A wrong pick fails later, at the
// chain check.
SnpProduct snp_product_of(const SnpReport& r) {
  if (r.has_cpuid) {
    if (r.cpuid_family == 0x19) return r.cpuid_model < 0x10 ? SnpProduct::Milan : SnpProduct::Genoa;
    if (r.cpuid_family == 0x1A) return SnpProduct::Turin;
  }
  return SnpProduct::Genoa;
}

std::string_view snp_product_name(const SnpReport& r) { return snp_product_text(snp_product_of(r)); }

// Accepts either the encoded report itself or an encoded JSON wrapper around it, and returns
// standard base64 in both cases, which is the form decode_and_parse reads. The report's length is
// not looked at here, so bytes that are neither form are passed on and refused by the parser.
AttestResult<std::string> raw_snp_report_b64(std::string_view quote_b64) {
  auto bytes = decode_b64_flexible(core::trim_unicode(quote_b64));
  if (!bytes) return std::unexpected(AttestError::quote("quote_b64: " + bytes.error()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!bytes->empty() && core::is_valid_utf8(text)) {
    auto j = core::parse_json_or_discarded(text);
    // The contains tests must come before the indexing, because operator[] on a non-const object
    // would insert a missing key. The integer test is needed as well, since the JSON value 2.0
    // also compares equal to 2.
    const bool wrapper = j.is_object() && j.contains("v") && j["v"].is_number_integer() && j["v"] == 2 &&
                         j.contains("kind") && j["kind"] == "sev-snp";
    if (wrapper) {
      auto it = j.find("report_b64");
      if (it == j.end() || !it->is_string())
        return std::unexpected(AttestError::quote("wrapper missing report_b64"));
      auto inner = decode_b64_flexible(it->get<std::string>());
      if (!inner) return std::unexpected(AttestError::quote("report_b64: " + inner.error()));
      return core::base64_encode(*inner);
    }
  }
  return core::base64_encode(*bytes);
}

namespace {

// Records which step failed so that verify_parsed can choose the message prefix. Ark and Ask mean
// that a root could not be loaded or has no key; signature, validity and curve failures are all
// Chain, even when they concern the ARK or ASK.
struct ChainFailure {
  enum class Where { Ark, Ask, Chain } where;
  std::string message;
};

// Checks ARK (self-signed) -> ASK -> VCEK with RSASSA-PSS, each inside its validity period at
// `at`, and returns the VCEK's P-384 key.
std::expected<EVP_PKEY*, ChainFailure> check_vcek_chain(const SnpRoots& roots, X509* vcek, int64_t at) {
  using W = ChainFailure::Where;
  auto ark = ossl::cert_from_pem(roots.ark_pem);
  if (!ark) return std::unexpected(ChainFailure{W::Ark, ark.error()});
  auto ask = ossl::cert_from_pem(roots.ask_pem);
  if (!ask) return std::unexpected(ChainFailure{W::Ask, ask.error()});
  // These keys are borrowed from the certificates, so ark and ask must outlive their use. The VCEK
  // key returned at the end is borrowed in the same way and is valid only while the caller holds
  // vcek.
  EVP_PKEY* ark_key = X509_get0_pubkey(ark->get());
  EVP_PKEY* ask_key = X509_get0_pubkey(ask->get());
  if (!ark_key) return std::unexpected(ChainFailure{W::Ark, "no public key"});
  if (!ask_key) return std::unexpected(ChainFailure{W::Ask, "no public key"});
  auto signed_by = [](X509* cert, EVP_PKEY* key, std::string_view what) -> std::expected<void, ChainFailure> {
    // X509_verify follows whatever algorithm the certificate names, so the required one has to be
    // tested separately.
    if (X509_get_signature_nid(cert) != NID_rsassaPss)
      return std::unexpected(ChainFailure{W::Chain, std::string(what) + " is not signed with RSASSA-PSS"});
    if (X509_verify(cert, key) != 1) {
      // A failed verification leaves entries in OpenSSL's per-thread error queue, where a later,
      // unrelated failure could pick them up as its own.
      ERR_clear_error();
      return std::unexpected(ChainFailure{W::Chain, std::string(what) + " signature does not verify"});
    }
    return {};
  };
  // The self-signature only shows that the ARK is intact, since anyone can sign their own
  // certificate. What makes it a root is that it came from the caller's anchors.
  if (auto r = signed_by(ark->get(), ark_key, "ARK"); !r) return std::unexpected(r.error());
  if (auto r = signed_by(ask->get(), ark_key, "ASK"); !r) return std::unexpected(r.error());
  if (auto r = signed_by(vcek, ask_key, "VCEK"); !r) return std::unexpected(r.error());
  for (auto [cert, what] : {std::pair{ark->get(), "ARK"}, std::pair{ask->get(), "ASK"}, std::pair{vcek, "VCEK"}})
    if (auto v = ossl::valid_at(cert, at, what); !v) return std::unexpected(ChainFailure{W::Chain, v.error()});
  EVP_PKEY* vcek_key = X509_get0_pubkey(vcek);
  auto curve = vcek_key ? ossl::ec_curve(vcek_key) : std::unexpected(std::string("VCEK has no public key"));
  if (!curve) return std::unexpected(ChainFailure{W::Chain, "VCEK key: " + curve.error()});
  if (*curve != ossl::Curve::P384) return std::unexpected(ChainFailure{W::Chain, "VCEK key is not a P-384 key"});
  return vcek_key;
}

// The product named by the VCEK's issuer ("SEV-Milan"...), if it names one.
std::optional<SnpProduct> product_from_vcek_issuer(X509* vcek) {
  X509_NAME* issuer = X509_get_issuer_name(vcek);
  // Starting at -1 finds the first common name. A missing or unknown name gives nullopt, and the
  // caller then keeps the product it already had.
  int idx = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (idx < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, idx));
  // The length is taken from the ASN.1 string because its data need not end in a NUL and may
  // contain one.
  std::string_view cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      static_cast<size_t>(ASN1_STRING_length(data)));
  if (cn == "SEV-Milan") return SnpProduct::Milan;
  if (cn == "SEV-Genoa") return SnpProduct::Genoa;
  if (cn == "SEV-Turin") return SnpProduct::Turin;
  return std::nullopt;
}

// A VCEK SPL extension: a DER INTEGER from 0 to 255.
std::expected<uint8_t, std::string> spl_extension(X509* vcek, const char* oid, std::string_view name) {
  auto value = ossl::extension_value(vcek, oid);
  if (!value) return std::unexpected("VCEK has no " + std::string(name) + " extension");
  auto tlv = der::read(*value);
  // DER integers are signed, so values from 128 up need a leading zero byte: 02 01 08 gives 8 and
  // 02 02 00 D0 gives 208. 02 01 D0 is negative and 02 02 01 00 is 256, so both are refused. Once
  // these tests pass, the last content byte is the whole value.
  const bool ok = tlv && tlv->tag == 0x02 && tlv->rest.empty() && !tlv->content.empty() &&
                  tlv->content.size() <= 2 && (tlv->content[0] & 0x80) == 0 &&
                  (tlv->content.size() == 1 || tlv->content[0] == 0);
  if (!ok) return std::unexpected("VCEK " + std::string(name) + " extension is not a small integer");
  return tlv->content.back();
}

// The VCEK names the chip and the TCB it was issued for; the report must be that chip at that
// TCB, or a key certified for one chip could sign reports claiming any other.
std::expected<void, std::string> check_vcek_binding(const SnpReport& r, X509* vcek, SnpProduct product) {
  auto hwid = ossl::extension_value(vcek, "1.3.6.1.4.1.3704.1.4");
  if (!hwid) return std::unexpected(std::string("VCEK has no hwID extension"));
  std::span<const uint8_t> id = *hwid;
  // AMD writes the raw bytes; a DER OCTET STRING around them is taken too.
  if (auto tlv = der::read(id); id.size() != 64 && id.size() != 8 && tlv && tlv->tag == 0x04 && tlv->rest.empty())
    id = tlv->content;
  const size_t id_len = product == SnpProduct::Turin ? 8 : 64;
  // The length test must come first, since std::equal walks only as far as id does. For Turin the
  // 8 bytes are compared with the first 8 of the 64 in chip_id.
  if (id.size() != id_len || !std::equal(id.begin(), id.end(), r.chip_id.begin()))
    return std::unexpected(std::string("VCEK hwID does not match the report's CHIP_ID"));
  struct Spl {
    const char* oid;
    std::string_view name;
    uint8_t reported;
  };
  // Each extension is paired with the report byte it must equal. Equality is required, so a report
  // with a higher or a lower level than the certificate is refused too.
  const Spl spls[] = {{"1.3.6.1.4.1.3704.1.3.1", "blSPL", r.reported_tcb.boot_loader},
                      {"1.3.6.1.4.1.3704.1.3.2", "teeSPL", r.reported_tcb.tee},
                      {"1.3.6.1.4.1.3704.1.3.3", "snpSPL", r.reported_tcb.snp},
                      {"1.3.6.1.4.1.3704.1.3.8", "ucodeSPL", r.reported_tcb.microcode}};
  auto compare = [&](const Spl& s) -> std::expected<void, std::string> {
    auto v = spl_extension(vcek, s.oid, s.name);
    if (!v) return std::unexpected(v.error());
    if (*v != s.reported)
      return std::unexpected("VCEK " + std::string(s.name) + " " + std::to_string(*v) +
                             " does not match the report's REPORTED_TCB (" + std::to_string(s.reported) + ")");
    return {};
  };
  for (const Spl& s : spls)
    if (auto c = compare(s); !c) return c;
  // Compared only when the report has this field, which the parser fills for family 0x1A, and the
  // certificate carries the extension.
  if (r.reported_tcb.fmc && ossl::extension_value(vcek, "1.3.6.1.4.1.3704.1.3.9"))
    if (auto c = compare({"1.3.6.1.4.1.3704.1.3.9", "fmcSPL", *r.reported_tcb.fmc}); !c) return c;
  return {};
}

// Tries the standard base64 alphabet only. Text from raw_snp_report_b64 already has that form; a
// caller of verify_snp_report_with_collateral has to supply it.
AttestResult<SnpReport> decode_and_parse(std::string_view report_b64) {
  auto bytes = core::base64_decode(core::trim_unicode(report_b64));
  if (!bytes) return std::unexpected(AttestError::quote("quote_b64: " + bytes.error()));
  auto report = parse_snp_report(*bytes);
  if (!report) return std::unexpected(AttestError::quote("parse SNP report: " + report.error()));
  return std::move(*report);
}

// The migration agent bit is refused regardless of reject_debug. When debug is tolerated, the
// caller still learns of it through policy_debug in the result. The policy is read before any
// signature check, so passing here means nothing until verify_parsed has succeeded too.
AttestResult<void> check_policy(const SnpReport& r, bool reject_debug) {
  if ((r.policy & kSnpPolicyDebug) && reject_debug)
    return std::unexpected(AttestError::policy("SNP report has debug policy bit set"));
  if (r.policy & kSnpPolicyMigrateMa)
    return std::unexpected(AttestError::policy("SNP report allows migration agent (policy MIGRATE_MA)"));
  return {};
}

// Steps after the policy: the chain for `product`, the VCEK's binding to this report and the
// report signature.
AttestResult<SnpVerifyReport> verify_parsed(const SnpReport& r, X509* vcek, SnpProduct product,
                                            const SnpTrustAnchors& anchors, int64_t at) {
  const std::string name(snp_product_text(product));
  // The key belongs to vcek, which the callers keep alive until this function returns.
  auto key = check_vcek_chain(anchors.for_product(product), vcek, at);
  if (!key) {
    switch (key.error().where) {
      case ChainFailure::Where::Ark: return std::unexpected(AttestError::quote(name + " ARK: " + key.error().message));
      case ChainFailure::Where::Ask: return std::unexpected(AttestError::quote(name + " ASK: " + key.error().message));
      case ChainFailure::Where::Chain:
        return std::unexpected(AttestError::quote("SNP VCEK/chain verify: " + key.error().message));
    }
  }
  if (auto b = check_vcek_binding(r, vcek, product); !b)
    return std::unexpected(AttestError::quote("SNP VCEK/chain verify: " + b.error()));
  // The algorithm field lies in the report itself; only value 1 is accepted, and it is matched
  // with the ECDSA P-384 check below.
  if (r.signature_algo != 1)
    return std::unexpected(AttestError::quote("SNP VCEK/chain verify: unsupported signature algorithm " +
                                              std::to_string(r.signature_algo)));
  std::span<const uint8_t> bytes(r.bytes);
  // The two halves of the signature are 72-byte little-endian numbers, the second starting at
  // 0x2A0 + 72 = 0x2E8. A P-384 number needs 48 bytes, so each field has 24 bytes to spare at its
  // high end.
  auto sig = ossl::ecdsa_verify_raw(*key, bytes.first(kSnpSignedLen), bytes.subspan(0x2A0, 72),
                                    bytes.subspan(0x2E8, 72), /*little_endian=*/true, ossl::Curve::P384);
  if (!sig) return std::unexpected(AttestError::quote("SNP VCEK/chain verify: report " + sig.error()));
  SnpVerifyReport out;
  out.product = name;
  out.launch_measurement = core::hex_encode(r.measurement);
  out.report_data = core::hex_encode(r.report_data);
  out.chip_id = core::hex_encode(r.chip_id);
  out.policy_debug = (r.policy & kSnpPolicyDebug) != 0;
  out.guest_svn = r.guest_svn;
  return out;
}

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

AttestResult<SnpVerifyReport> verify_snp_report_with_collateral(std::string_view report_b64,
                                                                std::span<const uint8_t> vcek_der, bool reject_debug,
                                                                const SnpTrustAnchors& anchors,
                                                                std::chrono::system_clock::time_point at) {
  auto r = decode_and_parse(report_b64);
  if (!r) return std::unexpected(r.error());
  // Policy comes before the certificate is parsed, so a report refused by policy gives a policy
  // error whatever the state of vcek_der.
  if (auto p = check_policy(*r, reject_debug); !p) return std::unexpected(p.error());
  auto vcek = ossl::cert_from_der(vcek_der);
  if (!vcek) return std::unexpected(AttestError::quote("VCEK parse: " + vcek.error()));
  SnpProduct product = snp_product_of(*r);
  if (!r->has_cpuid) {
    // Version-2 reports carry no CPUID: the VCEK's issuer says which generation signed it
    // (the chain check below still has to pass against that generation's pinned roots).
    if (auto from_issuer = product_from_vcek_issuer(vcek->get())) product = *from_issuer;
  }
  return verify_parsed(*r, vcek->get(), product, anchors, unix_seconds(at));
}

AttestResult<SnpVerifyReport> verify_snp_quote_with_collateral(std::string_view quote_b64,
                                                               std::span<const uint8_t> vcek_der, bool reject_debug,
                                                               const SnpTrustAnchors& anchors,
                                                               std::chrono::system_clock::time_point at) {
  auto raw = raw_snp_report_b64(quote_b64);
  if (!raw) return std::unexpected(raw.error());
  return verify_snp_report_with_collateral(*raw, vcek_der, reject_debug, anchors, at);
}

// ---- Key distribution service and the certificate cache ------------------------------------

std::filesystem::path kds_cache_dir_from_env() {
  const char* v = std::getenv("QUORVEL_KDS_CACHE_DIR");
  // An unset or non-UTF-8 variable gives the default folder. A variable that is set but empty is
  // kept as an empty path, which open_cache_dir takes as the current folder.
  if (v && core::is_valid_utf8(v)) return std::filesystem::path(v);
  return std::filesystem::path(std::string(kDefaultKdsCacheDir));
}

KdsOptions KdsOptions::production() {
  KdsOptions o;
  o.base_url = std::string(kAmdKdsBaseUrl);
  o.cache_dir = kds_cache_dir_from_env();
  // These web roots serve the HTTPS connection only. The certificate that comes back is judged
  // against the SNP anchors.
  o.roots_pem = core::web_roots_pem();
  o.proxy_from_env = false;
  o.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return o;
}

// Levels are padded to at least two digits, so 8 becomes "08" and 115 stays "115". The cache file
// name is derived from this URL, so any change to its form also turns existing cache entries into
// misses.
std::string kds_vcek_url(std::string_view base_url, SnpProduct product, const SnpReport& r) {
  auto two = [](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", v);
    return std::string(buf);
  };
  std::string url(base_url);
  url += "/vcek/v1/";
  url += snp_product_text(product);
  url += "/" + core::hex_encode(r.chip_id);
  url += "?blSPL=" + two(r.reported_tcb.boot_loader) + "&teeSPL=" + two(r.reported_tcb.tee) +
         "&snpSPL=" + two(r.reported_tcb.snp) + "&ucodeSPL=" + two(r.reported_tcb.microcode);
  return url;
}

// Leaves no slash or dot, so the result is always a single name inside the cache folder:
// "/vcek/v1/Milan" becomes "_vcek_v1_Milan". URLs that differ only in punctuation share a name,
// which costs at most a miss because a cached certificate must verify the report at hand.
std::string kds_cache_file_name(std::string_view url) {
  std::string out(url);
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

namespace {

// Caps what read_cached allocates for a file at 1,048,576 bytes; a larger file counts as a miss.
constexpr size_t kMaxCachedCertBytes = 1 << 20;

// Owns one descriptor, a negative value meaning none. Copying is deleted because two owners would
// close the same number twice, the second time perhaps after it had been reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The cache folder, opened without following a link in its last component. An empty name is
// the current folder, as a relative path joined to nothing would be.
Fd open_cache_dir(const std::filesystem::path& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  return Fd(::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates the missing folders of `dir` readable by this user only: the default lives in a
// folder every user can write, and another user's certificates are no business of ours.
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b". Folders that already exist are passed over with
    // their mode unchanged, and any other failure stops the walk; write_cached notices when it
    // cannot open the folder.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// A cached certificate: a regular file (never through a link) of non-zero length.
std::optional<std::vector<uint8_t>> read_cached(const std::filesystem::path& dir, const std::string& name) {
  Fd d = open_cache_dir(dir);
  if (!d.ok()) return std::nullopt;
  // Without O_NONBLOCK, opening a FIFO of this name would hang until a writer came. The fstat
  // below then rejects it, and being made on the open descriptor it describes the very file that
  // is read.
  Fd f(::openat(d.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) return std::nullopt;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) > kMaxCachedCertBytes)
    return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file has shrunk since fstat, so the partial content is dropped
    // and treated as a miss.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

// Writes through a temporary file in the same folder and a rename, so that a reader never
// sees a partial certificate. Failures are ignored: the cache only saves requests.
void write_cached(const std::filesystem::path& dir, const std::string& name, std::span<const uint8_t> body) {
  create_private_dirs(dir);
  Fd d = open_cache_dir(dir);
  if (!d.ok()) return;
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return;
  // Eight random bytes give 16 hex digits, so that processes writing the same certificate do not
  // collide. O_EXCL makes the open fail if the name exists after all.
  std::string tmp = "." + name + "." + core::hex_encode(rnd) + ".tmp";
  Fd f(::openat(d.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f.ok()) return;
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  const bool ok = core::write_all(f.get(), bytes).has_value() && ::fsync(f.get()) == 0;
  if (!ok || ::renameat(d.get(), tmp.c_str(), d.get(), name.c_str()) != 0) ::unlinkat(d.get(), tmp.c_str(), 0);
}

// GET with the service's retry rule.
AttestResult<std::vector<uint8_t>> fetch_vcek(const std::string& url, const KdsOptions& o) {
  static constexpr int kWaits[] = {5, 15, 30, 60};
  HttpClientOptions http;
  http.roots_pem = o.roots_pem;
  http.proxy_from_env = o.proxy_from_env;
  // The loop judges the status itself, so a 429 has to come back as a response and not as an
  // error.
  http.status_400_is_error = false;
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::seconds(kWaits[attempt - 1]);
      if (o.sleep) o.sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
    auto resp = http_get(url, {}, http);
    if (!resp) {
      if (resp.error().kind == HttpFailure::Kind::Body) return std::unexpected(AttestError::http(resp.error().message));
      last = "GET " + url + ": " + resp.error().message;
      continue;
    }
    if (resp->status == 429) {
      last = "GET " + url + ": HTTP 429";
      continue;
    }
    if (resp->status < 200 || resp->status > 299)
      return std::unexpected(AttestError::http("GET " + url + ": HTTP " + std::to_string(resp->status)));
    return std::vector<uint8_t>(resp->body.begin(), resp->body.end());
  }
  // The loop is left this way only through continue, and each of those sets last first, so the
  // message describes the fifth attempt.
  return std::unexpected(AttestError::http(last));
}

}  // namespace

AttestResult<SnpVerifyReport> verify_snp_report(std::string_view quote_b64, bool reject_debug,
                                                const KdsOptions& o) {
  auto raw = raw_snp_report_b64(quote_b64);
  if (!raw) return std::unexpected(raw.error());
  auto r = decode_and_parse(*raw);
  if (!r) return std::unexpected(r.error());
  if (auto p = check_policy(*r, reject_debug); !p) return std::unexpected(p.error());

  const SnpTrustAnchors& anchors = o.anchors ? *o.anchors : SnpTrustAnchors::pinned();
  const SnpProduct product = snp_product_of(*r);
  const std::string url = kds_vcek_url(o.base_url, product, *r);
  const std::string file = kds_cache_file_name(url);

  // The time is taken once, so the cached and the fetched certificate are judged at the same
  // moment.
  const int64_t at = unix_seconds(o.now ? o.now() : std::chrono::system_clock::now());

  // A cached certificate counts only when it verifies this report: a shared cache folder may
  // hold anything, and one bad file must not block this chip and TCB for good. Anything else is
  // a miss and the certificate is fetched again.
  if (auto cached = read_cached(o.cache_dir, file)) {
    if (auto cert = ossl::cert_from_der(*cached)) {
      if (auto v = verify_parsed(*r, cert->get(), product, anchors, at)) return v;
    }
  }

  auto body = fetch_vcek(url, o);
  if (!body) return std::unexpected(body.error());
  auto cert = ossl::cert_from_der(*body);
  if (!cert) return std::unexpected(AttestError::quote("VCEK parse: " + cert.error()));
  // Keep what the service served once it is known to chain; the next verification of this
  // chip and TCB then makes no request.
  if (check_vcek_chain(anchors.for_product(product), cert->get(), at)) write_cached(o.cache_dir, file, *body);
  return verify_parsed(*r, cert->get(), product, anchors, at);
}

// Hashes the hex text itself, not the bytes it stands for: "ab" is hashed as the two characters
// 0x61 0x62, not as 0xAB. Trimming and lower-casing come first so that " AB" and "ab" give the
// same digest.
std::string challenge_canonical_launch_digest(std::string_view measurement_hex) {
  const std::string t = core::ascii_lower(core::trim_unicode(measurement_hex));
  return core::hex_encode(ossl::sha256(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())));
}

}  // namespace velmora::quorvel_attest
