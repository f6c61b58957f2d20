#pragma once
// Small OpenSSL helpers shared by the verifiers: owning pointers, error texts, certificate
// loading and ECDSA verification over raw (r, s) values.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::quorvel_attest::ossl {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct X509CrlFree { void operator()(X509_CRL* p) const { X509_CRL_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The oldest queued OpenSSL error as text (queue cleared), or `fallback`.
std::string last_error(std::string_view fallback);

// Every certificate of a PEM text, in order. Fails when there is none.
std::expected<std::vector<X509Ptr>, std::string> certs_from_pem(std::string_view pem);
std::expected<X509Ptr, std::string> cert_from_pem(std::string_view pem);
std::expected<X509Ptr, std::string> cert_from_der(std::span<const uint8_t> der);
std::vector<uint8_t> cert_to_der(X509* cert);

// A CRL given as DER, as PEM, or as hex text of the DER.
std::expected<CrlPtr, std::string> crl_from_any(std::span<const uint8_t> bytes);

enum class Curve { P256, P384 };

// Verifies an ECDSA signature given as raw r and s (each `len` bytes, big- or little-endian)
// over `message` hashed with SHA-256 (P-256) or SHA-384 (P-384).
std::expected<void, std::string> ecdsa_verify_raw(EVP_PKEY* key, std::span<const uint8_t> message,
                                                  std::span<const uint8_t> r, std::span<const uint8_t> s,
                                                  bool little_endian, Curve curve);

// A P-256 public key from its 64-byte x || y.
std::expected<PkeyPtr, std::string> p256_key_from_xy(std::span<const uint8_t> xy);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// The curve of an EC key, when it is P-256 or P-384.
std::expected<Curve, std::string> ec_curve(EVP_PKEY* key);

// The raw value (the extnValue octets) of the extension `oid` (dotted text), if present.
std::optional<std::span<const uint8_t>> extension_value(X509* cert, const char* oid);

// Fails with `what` + " is not yet valid" / " has expired" outside the certificate's validity
// period at `at` (seconds since the epoch).
std::expected<void, std::string> valid_at(X509* cert, int64_t at, std::string_view what);

}  // namespace velmora::quorvel_attest::ossl
