/*
 * Wraps OpenSSL calls so that callers get owning pointers and error text instead of raw handles.
 * Certificates and CRLs are decoded from their text or binary forms, a P-256 key is built from
 * bare coordinates, and ECDSA signatures are checked from bare r and s numbers. The functions
 * share OpenSSL's per-thread error queue, and last_error reports its oldest entry, so something
 * left over from an earlier call would be named as the cause of a later failure. Several paths
 * therefore empty the queue once they have dealt with a failure themselves.
 */
#include "ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "velmora/core/hex.hpp"

namespace velmora::quorvel_attest::ossl {

std::string last_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // The short reason is preferred; the longer formatted text in buf serves only for codes that
  // have no reason string.
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(buf);
}

std::expected<std::vector<X509Ptr>, std::string> certs_from_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  ERR_clear_error();  // the read that ends the loop queues "no start line"
  if (out.empty()) return std::unexpected(std::string("no PEM certificate found"));
  return out;
}

std::expected<X509Ptr, std::string> cert_from_pem(std::string_view pem) {
  auto certs = certs_from_pem(pem);
  if (!certs) return std::unexpected(certs.error());
  // front() is valid here because certs_from_pem reports an empty result as an error. Further
  // certificates in the text are dropped.
  return std::move(certs->front());
}

std::expected<X509Ptr, std::string> cert_from_der(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return std::unexpected(last_error("invalid DER certificate"));
  X509Ptr cert(c);
  // d2i_X509 moves p past what it consumed, so p has to land exactly on the end of the input. The
  // certificate is already owned at this point and is freed on this return.
  if (p != der.data() + der.size()) return std::unexpected(std::string("trailing bytes after the certificate"));
  return cert;
}

// An empty vector signals that encoding failed.
std::vector<uint8_t> cert_to_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  // The first call only measured the length; this one writes and advances the pointer it is given.
  // A separate p is used for that, since out.data() cannot be moved.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::expected<CrlPtr, std::string> crl_from_any(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The marker may stand anywhere, so a PEM block with other text in front of it is still
  // recognised.
  if (text.find("-----BEGIN X509 CRL-----") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
    if (!crl) return std::unexpected(last_error("invalid PEM CRL"));
    return CrlPtr(crl);
  }
  std::vector<uint8_t> der;
  // 0x30 is the DER tag of a SEQUENCE, with which a CRL begins. The hex text of the same CRL
  // starts with the character '3', which is 0x33, so the first byte tells the two apart.
  if (!bytes.empty() && bytes[0] == 0x30) {
    der.assign(bytes.begin(), bytes.end());
  } else {
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    auto decoded = core::hex_decode(t);
    if (!decoded) return std::unexpected("CRL is neither DER, PEM nor hex: " + decoded.error());
    der = std::move(*decoded);
  }
  const unsigned char* p = der.data();
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (!crl) return std::unexpected(last_error("invalid DER CRL"));
  return CrlPtr(crl);
}

std::expected<void, std::string> ecdsa_verify_raw(EVP_PKEY* key, std::span<const uint8_t> message,
                                                  std::span<const uint8_t> r, std::span<const uint8_t> s,
                                                  bool little_endian, Curve curve) {
  // Both byte orders produce the same kind of number, so the rest of the function need not know
  // which one the caller had.
  auto to_bn = [&](std::span<const uint8_t> v) {
    return little_endian ? BN_lebin2bn(v.data(), static_cast<int>(v.size()), nullptr)
                         : BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
  };
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* br = to_bn(r);
  BIGNUM* bs = to_bn(s);
  // On success ECDSA_SIG_set0 takes ownership of br and bs, and sig frees them. In the failing
  // cases they still belong to this function, hence the two BN_free calls, which accept null.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return std::unexpected(std::string("could not build the signature"));
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects an ECDSA signature as a DER structure, so the raw numbers are encoded
  // first. With der null on entry OpenSSL allocates the buffer, and der_guard releases it.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return std::unexpected(std::string("could not encode the signature"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_guard(der, [](unsigned char* p) { OPENSSL_free(p); });

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The hash follows the curve argument, not the key; ec_curve can supply the matching value for a
  // key.
  const EVP_MD* md = curve == Curve::P256 ? EVP_sha256() : EVP_sha384();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1)
    return std::unexpected(last_error("could not start signature verification"));
  int ok = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len), message.data(), message.size());
  ERR_clear_error();
  if (ok != 1) return std::unexpected(std::string("signature mismatch"));
  return {};
}

std::expected<PkeyPtr, std::string> p256_key_from_xy(std::span<const uint8_t> xy) {
  if (xy.size() != 64) return std::unexpected(std::string("attestation key must be 64 bytes"));
  std::vector<uint8_t> point(65);
  // 0x04 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes with x and y in full.
  point[0] = 0x04;
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                              EVP_PKEY_CTX_free);
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!ctx || !bld) return std::unexpected(std::string("out of memory"));
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  EVP_PKEY* key = nullptr;
  if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return std::unexpected(last_error("invalid attestation key"));
  // Ownership is taken before the point check, so the key is freed if that check fails.
  PkeyPtr owned(key);
  // fromdata does not check that the point lies on the curve.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("attestation key is not a point on P-256"));
  }
  return owned;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::expected<Curve, std::string> ec_curve(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::unexpected(std::string("key is not an EC key"));
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return std::unexpected(std::string("EC key without a named curve"));
  std::string_view n(name, len);
  // The same curve goes by an OpenSSL name and a NIST name, and both are accepted.
  if (n == "prime256v1" || n == "P-256") return Curve::P256;
  if (n == "secp384r1" || n == "P-384") return Curve::P384;
  return std::unexpected("unsupported curve " + std::string(n));
}

// The span points into the certificate's own memory, so cert must stay alive while it is used.
// Searching from -1 begins at the first extension, and if the OID occurs twice the first one is
// returned.
std::optional<std::span<const uint8_t>> extension_value(X509* cert, const char* oid) {
  // The 1 restricts the lookup to dotted numbers, so a name such as "basicConstraints" gives no
  // result.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) return std::nullopt;
  const int idx = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return std::nullopt;
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, idx));
  if (!data) return std::nullopt;
  return std::span<const uint8_t>(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
}

std::expected<void, std::string> valid_at(X509* cert, int64_t at, std::string_view what) {
  const time_t t = static_cast<time_t>(at);
  // -1, 0, 1 as the certificate's time is before, at or after `t`; -2 when it does not parse.
  const int from = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);
  const int until = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);
  // Both ends of the period are included, as a result of 0 passes each test. An unreadable
  // notBefore is refused here, and an unreadable notAfter by the next line, since -2 is below 0
  // too.
  if (from == -2 || from > 0) return std::unexpected(std::string(what) + " is not yet valid");
  if (until < 0) return std::unexpected(std::string(what) + " has expired");
  return {};
}

}  // namespace velmora::quorvel_attest::ossl
