/*
 * Maps each SnpProduct to its display text and its pinned AMD root pair; in both lookups a value
 * outside the enumerators ends as Genoa.
 */
#include "velmora/quorvel-attest/trust_anchors.hpp"

namespace velmora::quorvel_attest {

std::string_view snp_product_text(SnpProduct p) {
  switch (p) {
    case SnpProduct::Milan: return "Milan";
    case SnpProduct::Genoa: return "Genoa";
    case SnpProduct::Turin: return "Turin";
  }
  return "Genoa";
}

const SnpRoots& SnpTrustAnchors::for_product(SnpProduct p) const {
  switch (p) {
    case SnpProduct::Milan: return milan;
    case SnpProduct::Turin: return turin;
    case SnpProduct::Genoa: break;
  }
  return genoa;
}

const SnpTrustAnchors& SnpTrustAnchors::pinned() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // returned reference.
  static const SnpTrustAnchors anchors{
      {std::string(pinned::amd_milan_ark_pem()), std::string(pinned::amd_milan_ask_pem())},
      {std::string(pinned::amd_genoa_ark_pem()), std::string(pinned::amd_genoa_ask_pem())},
      {std::string(pinned::amd_turin_ark_pem()), std::string(pinned::amd_turin_ask_pem())},
  };
  return anchors;
}

}  // namespace velmora::quorvel_attest
