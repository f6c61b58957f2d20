// Collateral: its stored form and fetching it from Intel's provisioning certification service.
#include <cctype>

#include "sgx_internal.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/web_roots.hpp"
#include "velmora/quorvel-attest/http.hpp"
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::quorvel_attest {

using sgx_detail::Bytes;
using sgx_detail::system_now;

// Reads the fields in a fixed order and stops at the first one that is absent, not a string or not
// valid hex; the error is just that field's name. Input that is not a JSON object fails on
// pck_crl_issuer_chain, because contains() is false for it. Documents and chains stay text, while
// CRLs and signatures are hex in JSON and bytes in memory, matching to_json.
std::expected<SgxCollateral, std::string> SgxCollateral::from_json(const nlohmann::json& j) {
  SgxCollateral c;
  auto str = [&](const char* key, std::string& out) -> bool {
    if (!j.contains(key) || !j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  // Builds on str, so a missing key and bad hex both come back as false and the decoder's own
  // message is dropped.
  auto hex = [&](const char* key, Bytes& out) -> bool {
    std::string s;
    if (!str(key, s)) return false;
    auto b = core::hex_decode(s);
    if (!b) return false;
    out = std::move(*b);
    return true;
  };
  if (!str("pck_crl_issuer_chain", c.pck_crl_issuer_chain)) return std::unexpected(std::string("pck_crl_issuer_chain"));
  if (!hex("root_ca_crl", c.root_ca_crl)) return std::unexpected(std::string("root_ca_crl"));
  if (!hex("pck_crl", c.pck_crl)) return std::unexpected(std::string("pck_crl"));
  if (!str("tcb_info_issuer_chain", c.tcb_info_issuer_chain)) return std::unexpected(std::string("tcb_info_issuer_chain"));
  if (!str("tcb_info", c.tcb_info)) return std::unexpected(std::string("tcb_info"));
  if (!hex("tcb_info_signature", c.tcb_info_signature)) return std::unexpected(std::string("tcb_info_signature"));
  if (!str("qe_identity_issuer_chain", c.qe_identity_issuer_chain))
    return std::unexpected(std::string("qe_identity_issuer_chain"));
  if (!str("qe_identity", c.qe_identity)) return std::unexpected(std::string("qe_identity"));
  if (!hex("qe_identity_signature", c.qe_identity_signature)) return std::unexpected(std::string("qe_identity_signature"));
  return c;
}

// tcb_info and qe_identity are written as JSON strings, not nested objects. Their signatures cover
// the exact text, and nesting them would let a later dump change spacing or key order and break
// check_signed_text.
nlohmann::json SgxCollateral::to_json() const {
  return {{"pck_crl_issuer_chain", pck_crl_issuer_chain},
          {"root_ca_crl", core::hex_encode(root_ca_crl)},
          {"pck_crl", core::hex_encode(pck_crl)},
          {"tcb_info_issuer_chain", tcb_info_issuer_chain},
          {"tcb_info", tcb_info},
          {"tcb_info_signature", core::hex_encode(tcb_info_signature)},
          {"qe_identity_issuer_chain", qe_identity_issuer_chain},
          {"qe_identity", qe_identity},
          {"qe_identity_signature", core::hex_encode(qe_identity_signature)}};
}

// Two separate sets of roots are filled in: roots_pem goes to the HTTP client, while
// intel_root_pem anchors the certificate chains inside the quote and the collateral.
PcsOptions PcsOptions::production() {
  PcsOptions o;
  o.base_url = std::string(kIntelPcsBaseUrl);
  o.roots_pem = core::web_roots_pem();
  o.proxy_from_env = true;
  o.intel_root_pem = pinned::intel_sgx_root_pem();
  o.now_unix = system_now;
  return o;
}

namespace {

// The exact text of a top-level member's value in a JSON object (so that a signature over
// those bytes can be checked).
std::expected<std::string, std::string> raw_member(std::string_view doc, std::string_view key) {
  // One cursor shared by the lambdas below, each of which moves it past what it recognises. Taking
  // a slice of the original text is the point: parsing and dumping would sort the keys and drop
  // whitespace, so the signature would no longer match.
  size_t i = 0;
  auto ws = [&] {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
  };
  auto skip_string = [&]() -> bool {  // at the opening quote
    // A backslash skips the character after it, so an escaped quote does not end the string. For
    // "a\"b" the cursor goes from the quote at 0 to 6, just past the closing quote at 5.
    for (++i; i < doc.size(); ++i) {
      if (doc[i] == '\\') ++i;
      else if (doc[i] == '"') return ++i, true;
    }
    return false;
  };
  auto skip_value = [&]() -> bool {
    if (i >= doc.size()) return false;
    if (doc[i] == '"') return skip_string();
    // Braces and brackets share one counter, which is enough because accept() has already proved
    // that they pair up. For {"a":[1,"}"]} the depth runs 1, 2, 1, 0; the brace inside the string
    // is skipped with its string.
    if (doc[i] == '{' || doc[i] == '[') {
      int depth = 0;
      while (i < doc.size()) {
        char c = doc[i];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return ++i, true;
        }
        ++i;
      }
      return false;
    }
    // A number, true, false or null has no closing mark, so it ends at the next delimiter or
    // whitespace.
    while (i < doc.size() && doc[i] != ',' && doc[i] != '}' && doc[i] != ']' && doc[i] != ' ' && doc[i] != '\n' &&
           doc[i] != '\r' && doc[i] != '\t')
      ++i;
    return true;
  };
  // Full validation comes first so that the scanner below can stay simple; it does not notice
  // malformed syntax by itself.
  if (!nlohmann::json::accept(doc)) return std::unexpected(std::string("response is not JSON"));
  ws();
  if (i >= doc.size() || doc[i] != '{') return std::unexpected(std::string("response is not a JSON object"));
  ++i;
  for (;;) {
    ws();
    if (i >= doc.size() || doc[i] != '"') break;
    size_t kstart = i;
    if (!skip_string()) break;
    auto name = nlohmann::json::parse(doc.substr(kstart, i - kstart), nullptr, false);
    ws();
    if (i >= doc.size() || doc[i] != ':') break;
    ++i;
    ws();
    size_t vstart = i;
    if (!skip_value()) break;
    // The slice starts after the whitespace that follows the colon and ends right after the value,
    // so {"a": {"x":1} } gives {"x":1} for a. If a name is repeated, the first one wins.
    if (name.is_string() && name.get<std::string>() == key) return std::string(doc.substr(vstart, i - vstart));
    ws();
    if (i < doc.size() && doc[i] == ',') ++i;
  }
  return std::unexpected("missing field `" + std::string(key) + "`");
}

struct Fetched {
  std::string body;
  std::string issuer_chain;
};

// Tries chain_headers in order and takes the first one present, URL-decoding it back into PEM
// text. The list must not be empty, since the error for a missing header names its first entry.
std::expected<Fetched, std::string> pcs_get(const std::string& url, std::initializer_list<std::string_view> chain_headers,
                                            const PcsOptions& o) {
  HttpClientOptions http;
  http.roots_pem = o.roots_pem;
  http.proxy_from_env = o.proxy_from_env;
  auto resp = http_get(url, {}, http);
  if (!resp) return std::unexpected("GET " + url + ": " + resp.error().message);
  Fetched f;
  f.body = std::move(resp->body);
  for (auto name : chain_headers) {
    if (auto h = resp->header(name)) {
      f.issuer_chain = url_decode(*h);
      return f;
    }
  }
  return std::unexpected("GET " + url + ": missing header " + std::string(*chain_headers.begin()));
}

// The body holds the signed document under key and its hex signature beside it. The document's
// text comes from raw_member, unchanged; the parsed copy serves only to read the signature.
std::expected<std::pair<std::string, Bytes>, std::string> signed_document(const std::string& body, std::string_view key) {
  auto text = raw_member(body, key);
  if (!text) return std::unexpected(text.error());
  auto j = core::parse_json_or_discarded(body);
  if (!j.is_object() || !j.contains("signature") || !j["signature"].is_string())
    return std::unexpected(std::string("missing field `signature`"));
  auto sig = core::hex_decode(j["signature"].get<std::string>());
  if (!sig) return std::unexpected("signature: " + sig.error());
  return std::pair{std::move(*text), std::move(*sig)};
}

}  // namespace

// The quote is parsed before any request, because its PCK certificate supplies the FMSPC and the
// CA that select the collateral. Any failed step ends the fetch, so the caller gets a complete set
// or an error. No signature is checked here; dcap_verify does that.
std::expected<SgxCollateral, std::string> fetch_sgx_collateral(std::span<const uint8_t> quote, const PcsOptions& o) {
  auto facts = sgx_quote_pck_facts(quote);
  if (!facts) return std::unexpected(facts.error());
  std::string fmspc = core::hex_encode(facts->fmspc);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : fmspc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = o.base_url + "/sgx/certification/v4";
  SgxCollateral c;

  // ca is either "processor" or "platform", as pck_facts fails for any other issuer, so it can go
  // into the query unescaped.
  auto pck_crl = pcs_get(base + "/pckcrl?ca=" + facts->ca + "&encoding=der", {"SGX-PCK-CRL-Issuer-Chain"}, o);
  if (!pck_crl) return std::unexpected(pck_crl.error());
  c.pck_crl.assign(pck_crl->body.begin(), pck_crl->body.end());
  c.pck_crl_issuer_chain = std::move(pck_crl->issuer_chain);

  // The second header name is a fallback, used only when the first is absent.
  auto tcb = pcs_get(base + "/tcb?fmspc=" + fmspc, {"TCB-Info-Issuer-Chain", "SGX-TCB-Info-Issuer-Chain"}, o);
  if (!tcb) return std::unexpected(tcb.error());
  auto tcb_doc = signed_document(tcb->body, "tcbInfo");
  if (!tcb_doc) return std::unexpected("TCB info: " + tcb_doc.error());
  c.tcb_info = std::move(tcb_doc->first);
  c.tcb_info_signature = std::move(tcb_doc->second);
  c.tcb_info_issuer_chain = std::move(tcb->issuer_chain);

  auto qe = pcs_get(base + "/qe/identity", {"SGX-Enclave-Identity-Issuer-Chain"}, o);
  if (!qe) return std::unexpected(qe.error());
  auto qe_doc = signed_document(qe->body, "enclaveIdentity");
  if (!qe_doc) return std::unexpected("QE identity: " + qe_doc.error());
  c.qe_identity = std::move(qe_doc->first);
  c.qe_identity_signature = std::move(qe_doc->second);
  c.qe_identity_issuer_chain = std::move(qe->issuer_chain);

  HttpClientOptions http;
  http.roots_pem = o.roots_pem;
  http.proxy_from_env = o.proxy_from_env;
  // This request bypasses pcs_get, which would fail for want of an issuer chain header. The body
  // is kept as received and decoded later by crl_from_any.
  const std::string root_url = base + "/rootcacrl";
  auto root = http_get(root_url, {}, http);
  if (!root) return std::unexpected("GET " + root_url + ": " + root.error().message);
  c.root_ca_crl.assign(root->body.begin(), root->body.end());
  return c;
}

// Failures to decode the quote or fetch collateral are reported as quote errors; policy errors can
// come only from the final verification.
AttestResult<SgxVerifyReport> verify_sgx_dcap_quote(std::string_view quote_b64, bool reject_debug, const PcsOptions& o) {
  auto quote = core::base64_decode(core::trim_unicode(quote_b64));
  if (!quote) return std::unexpected(AttestError::quote("quote_b64: " + quote.error()));
  auto collateral = fetch_sgx_collateral(*quote, o);
  if (!collateral) return std::unexpected(AttestError::quote("PCS collateral: " + collateral.error()));
  // Read after the downloads, so expiry is judged at the time of the check and not at the start of
  // the fetch. An unset clock or an empty root falls back to the system clock and the pinned root.
  int64_t now = o.now_unix ? o.now_unix() : system_now();
  std::string_view root = o.intel_root_pem.empty() ? pinned::intel_sgx_root_pem() : o.intel_root_pem;
  return verify_quote_with_collateral_at(*quote, *collateral, reject_debug, now, root);
}

}  // namespace velmora::quorvel_attest
