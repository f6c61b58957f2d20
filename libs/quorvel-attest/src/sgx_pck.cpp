// The SGX extension of a PCK certificate (1.2.840.113741.1.13.1): FMSPC, PCE-ID, the TCB
// components and which CA issued the certificate.
#include <openssl/x509v3.h>

#include <algorithm>

#include "der.hpp"
#include "sgx_internal.hpp"

namespace velmora::quorvel_attest::sgx_detail {

namespace {

// DER content of 1.2.840.113741.1.13.1 and its children.
const Bytes kSgxExtOid = {0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01};

// Appends arcs as raw DER bytes, which is right only for arcs below 128, since larger ones take
// several bytes.
Bytes child_oid(std::initializer_list<uint8_t> arcs) {
  Bytes o = kSgxExtOid;
  o.insert(o.end(), arcs);
  return o;
}

// The size test must come first, because this form of std::equal reads as many bytes from b as a
// has.
bool same(Span a, const Bytes& b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

// Walks the extension's entries in whatever order they come, skips OIDs it does not know, and
// requires FMSPC, PCE-ID and TCB to be present. It does not validate the certificate; dcap_verify
// calls it only after verify_chain has passed.
std::expected<PckFacts, std::string> pck_facts(X509* pck) {
  // The second argument accepts only the dotted numeric form. The object is needed just for the
  // lookup, so it is freed before the result is tested.
  ASN1_OBJECT* obj = OBJ_txt2obj("1.2.840.113741.1.13.1", 1);
  int idx = X509_get_ext_by_OBJ(pck, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return std::unexpected(std::string("PCK certificate has no SGX extension"));
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(pck, idx));
  // A view into the certificate's own memory. pck must stay alive during the walk, while the
  // values kept in f are copies.
  Span ext(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
  auto bad = [](std::string what) { return std::unexpected("PCK SGX extension: " + what); };
  auto outer = der::read(ext);
  if (!outer || outer->tag != 0x30) return bad("not a SEQUENCE");
  PckFacts f;
  bool have_fmspc = false, have_pceid = false, have_tcb = false;
  // One SEQUENCE { OID, value } per entry.
  for (Span items = outer->content; !items.empty();) {
    auto item = der::read(items);
    if (!item || item->tag != 0x30) return bad("malformed entry");
    // Advancing before the entry is examined means that skipping an unknown OID still moves the
    // loop on.
    items = item->rest;
    auto oid = der::read(item->content);
    if (!oid || oid->tag != 0x06) return bad("malformed entry");
    auto value = der::read(oid->rest);
    if (!value) return bad("malformed entry");
    if (same(oid->content, child_oid({0x04}))) {
      if (value->tag != 0x04 || value->content.size() != 6) return bad("FMSPC is not 6 bytes");
      std::copy(value->content.begin(), value->content.end(), f.fmspc.begin());
      have_fmspc = true;
    } else if (same(oid->content, child_oid({0x03}))) {
      if (value->tag != 0x04 || value->content.size() != 2) return bad("PCE-ID is not 2 bytes");
      std::copy(value->content.begin(), value->content.end(), f.pce_id.begin());
      have_pceid = true;
    } else if (same(oid->content, child_oid({0x02}))) {
      if (value->tag != 0x30) return bad("TCB is not a SEQUENCE");
      int seen = 0;
      for (Span comps = value->content; !comps.empty();) {
        auto comp = der::read(comps);
        if (!comp || comp->tag != 0x30) return bad("malformed TCB component");
        comps = comp->rest;
        auto coid = der::read(comp->content);
        if (!coid || coid->tag != 0x06) return bad("malformed TCB component");
        auto cval = der::read(coid->rest);
        if (!cval) return bad("malformed TCB component");
        Bytes prefix = child_oid({0x02});
        // Only OIDs exactly one arc below the TCB's own are components. Others are passed over,
        // and comps has already moved on, so continue is enough.
        if (coid->content.size() != prefix.size() + 1 ||
            !std::equal(prefix.begin(), prefix.end(), coid->content.begin()))
          continue;
        uint8_t arc = coid->content.back();
        // Arcs 1 to 16 land in tcb_components[0] to [15], and arc 17 is the PCE SVN. Higher arcs
        // are ignored and not counted in seen.
        if (arc >= 1 && arc <= 17) {
          // DER integers are signed, so 65535 needs a leading zero byte: 00 ff ff, hence the limit
          // of three. That decodes to 0xffff and passes, 01 00 00 gives 65536 and is refused, and
          // a first byte with its top bit set would be negative.
          if (cval->tag != 0x02 || cval->content.empty() || cval->content.size() > 3) return bad("TCB value is not a small INTEGER");
          uint32_t v = 0;
          for (uint8_t byte : cval->content) v = (v << 8) | byte;
          if (cval->content[0] & 0x80 || v > 0xffff) return bad("TCB value out of range");
          if (arc == 17) f.pce_svn = static_cast<uint16_t>(v);
          else f.tcb_components[arc - 1] = static_cast<uint16_t>(v);
          ++seen;
        }
      }
      if (seen != 17) return bad("TCB is incomplete");
      have_tcb = true;
    }
  }
  if (!have_fmspc || !have_pceid || !have_tcb) return bad("FMSPC, PCE-ID or TCB missing");
  // Which CA issued it decides which revocation list applies.
  X509_NAME* issuer = X509_get_issuer_name(pck);
  // An issuer without a common name leaves issuer_cn empty, which matches neither CA and ends in
  // the unknown CA error.
  int cn = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  std::string issuer_cn;
  if (cn >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, cn));
    issuer_cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  // The value is used as the ca parameter when fetch_sgx_collateral asks for the PCK CRL.
  if (issuer_cn.find("Processor") != std::string::npos) f.ca = "processor";
  else if (issuer_cn.find("Platform") != std::string::npos) f.ca = "platform";
  else return std::unexpected("PCK certificate issued by an unknown CA: " + issuer_cn);
  return f;
}

}  // namespace velmora::quorvel_attest::sgx_detail
