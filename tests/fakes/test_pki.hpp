/*
 * Each call builds fresh objects in memory. A chain starts with issue() on a CA recipe without an
 * issuer; that certificate and its key are then passed as issuer for the next one, or to
 * make_crl(). pem(), der() and crl_der() turn the results into bytes, and server_tls() loads a
 * certificate into a context that the caller must free. The der_ functions return complete encoded
 * values that can be nested and then placed in Extension::der. Key, Cert and Crl own their
 * objects, while raw pointer parameters are only borrowed.
 */
#pragma once
// Test certificate authorities built in the test itself with OpenSSL: keys, certificates
// (optionally RSASSA-PSS signed, with custom extensions), CRLs and raw ECDSA signatures.
// Nothing here is used by the program.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testpki {

struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct CrlFree { void operator()(X509_CRL* p) const { X509_CRL_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

inline Key rsa_key(unsigned bits = 2048) {
  EVP_PKEY* k = EVP_RSA_gen(bits);
  check(k != nullptr, "rsa keygen");
  return Key(k);
}

// curve: "P-256" or "P-384".
inline Key ec_key(const char* curve) {
  EVP_PKEY* k = EVP_EC_gen(curve);
  check(k != nullptr, "ec keygen");
  return Key(k);
}

struct Extension {
  std::string oid;           // dotted text
  // Placed inside the extension's OCTET STRING by issue(), so it must not carry that outer
  // wrapping itself.
  std::vector<uint8_t> der;  // the extension value's DER
  bool critical = false;
};

struct CertRecipe {
  std::vector<std::pair<std::string, std::string>> subject;  // e.g. {{"CN","x"},{"O","y"}}
  long serial = 1;
  // By default a certificate is valid from one hour before `at` to 365 days after it. A negative
  // not_after_offset gives one that has already expired at `at`.
  long not_before_offset = -3600;   // seconds from `at`
  long not_after_offset = 86400 * 365;
  time_t at = 0;                    // 0: now
  bool ca = false;
  bool pss = false;                 // RSASSA-PSS, SHA-384, salt 48 (AMD's form)
  const EVP_MD* md = nullptr;       // default SHA-256 (SHA-384 for PSS)
  std::vector<std::string> sans;    // "DNS:localhost", "IP:127.0.0.1"
  std::vector<Extension> extensions;
  bool v1 = false;                  // a version-1 certificate: no version field, no extensions
};

// Entries are appended in the order given, which matters because names are compared in order. The
// caller frees the result.
inline X509_NAME* make_name(const std::vector<std::pair<std::string, std::string>>& parts) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& [k, v] : parts)
    X509_NAME_add_entry_by_txt(n, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  return n;
}

// With `pss` set, `md` is ignored: the digest and the MGF1 hash are both SHA-384. X509_sign_ctx
// takes the padding settings from the context and writes them into the certificate's algorithm
// fields, so they must be set before it runs.
inline void sign_with(X509* cert, EVP_PKEY* key, bool pss, const EVP_MD* md) {
  if (!pss) {
    check(X509_sign(cert, key, md ? md : EVP_sha256()) > 0, "x509 sign");
    return;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Owned by ctx and freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  check(EVP_DigestSignInit(ctx, &pctx, EVP_sha384(), nullptr, key) == 1, "pss init");
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 48);
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384());
  check(X509_sign_ctx(cert, ctx) > 0, "pss sign");
  EVP_MD_CTX_free(ctx);
}

// Issues a certificate for `subject_key`; with issuer == nullptr it is self-signed.
inline Cert issue(const CertRecipe& recipe, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  X509* c = cert.get();
  // The stored number is one below the version's name: 0 means v1, and 2 means v3, which
  // extensions need.
  X509_set_version(c, recipe.v1 ? 0 : 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), recipe.serial);
  time_t at = recipe.at ? recipe.at : std::time(nullptr);
  X509_time_adj(X509_getm_notBefore(c), recipe.not_before_offset, &at);
  X509_time_adj(X509_getm_notAfter(c), recipe.not_after_offset, &at);
  X509_NAME* name = make_name(recipe.subject);
  X509_set_subject_name(c, name);
  // The issuer field must equal the parent's subject for a verifier to link the two. Both setters
  // copy the name, so it can be freed right after.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_set_pubkey(c, subject_key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
  // Values use OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
  // X509_add_ext stores a copy, so the extension is freed here.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(e != nullptr, "extension");
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  };
  // Returns before any extension is added, so `ca`, `sans` and `extensions` have no effect on a v1
  // certificate.
  if (recipe.v1) {
    sign_with(c, issuer_key, recipe.pss, recipe.md);
    return cert;
  }
  if (recipe.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
  }
  // "hash" derives the identifier from the subject's public key, so X509_set_pubkey must come
  // earlier.
  add(NID_subject_key_identifier, "hash");
  if (!recipe.sans.empty()) {
    std::string list;
    for (const auto& s : recipe.sans) list += (list.empty() ? "" : ",") + s;
    add(NID_subject_alt_name, list.c_str());
  }
  for (const auto& ext : recipe.extensions) {
    // The 1 accepts only dotted numbers, not OpenSSL's short or long names.
    ASN1_OBJECT* obj = OBJ_txt2obj(ext.oid.c_str(), 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, ext.der.data(), static_cast<int>(ext.der.size()));
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, ext.critical ? 1 : 0, os);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
  }
  // Signed last, because the signature covers every field and extension set above.
  sign_with(c, issuer_key, recipe.pss, recipe.md);
  return cert;
}

inline std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

inline std::vector<uint8_t> der(X509* c) {
  int len = i2d_X509(c, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes it writes, hence the separate `p`. The
  // first call, with null, only returns the length. crl_der(), der_oid() and der_int() work the
  // same way.
  unsigned char* p = out.data();
  i2d_X509(c, &p);
  return out;
}

inline Crl make_crl(X509* issuer, EVP_PKEY* key, const std::vector<long>& revoked, time_t last_update,
                    time_t next_update) {
  Crl crl(X509_CRL_new());
  X509_CRL* c = crl.get();
  // 1 means a version 2 CRL.
  X509_CRL_set_version(c, 1);
  X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer));
  ASN1_TIME* t1 = ASN1_TIME_set(nullptr, last_update);
  ASN1_TIME* t2 = ASN1_TIME_set(nullptr, next_update);
  X509_CRL_set1_lastUpdate(c, t1);
  X509_CRL_set1_nextUpdate(c, t2);
  // An empty list gives a signed CRL that revokes nothing. Each listed serial gets last_update as
  // its revocation date.
  for (long serial : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    X509_REVOKED_set_revocationDate(r, t1);
    // Hands `r` over to the CRL, so it is not freed here; the serial was copied into `r`, so `s`
    // is.
    X509_CRL_add0_revoked(c, r);
    ASN1_INTEGER_free(s);
  }
  ASN1_TIME_free(t1);
  ASN1_TIME_free(t2);
  // Sorting reorders the entries, so it has to come before the signature over them.
  X509_CRL_sort(c);
  check(X509_CRL_sign(c, key, EVP_sha256()) > 0, "crl sign");
  return crl;
}

inline std::vector<uint8_t> crl_der(X509_CRL* c) {
  int len = i2d_X509_CRL(c, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509_CRL(c, &p);
  return out;
}

// ECDSA over `msg` (SHA-256 for P-256, SHA-384 for P-384) as r || s, each `coord` bytes,
// big- or little-endian.
inline std::vector<uint8_t> ecdsa_raw(EVP_PKEY* key, std::span<const uint8_t> msg, const EVP_MD* md, size_t coord,
                                      bool little_endian) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1, "ecdsa init");
  size_t len = 0;
  // Without a buffer this gives only the largest possible size. The DER signature varies in
  // length, so the second call sets `len` to the real one, and parsing uses that rather than
  // der.size().
  EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
  std::vector<uint8_t> der(len);
  check(EVP_DigestSign(ctx, der.data(), &len, msg.data(), msg.size()) == 1, "ecdsa sign");
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  // Each number is padded with zeros to `coord` bytes, so the split is always at `coord`. For
  // P-256 with coord 32 the result is 64 bytes even when r is short; P-384 needs 48.
  std::vector<uint8_t> out(2 * coord);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  if (little_endian) {
    BN_bn2lebinpad(r, out.data(), static_cast<int>(coord));
    BN_bn2lebinpad(s, out.data() + coord, static_cast<int>(coord));
  } else {
    BN_bn2binpad(r, out.data(), static_cast<int>(coord));
    BN_bn2binpad(s, out.data() + coord, static_cast<int>(coord));
  }
  ECDSA_SIG_free(sig);
  return out;
}

// The uncompressed public point of an EC key without the 0x04 prefix (x || y).
inline std::vector<uint8_t> ec_public_xy(EVP_PKEY* key) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "pub", nullptr, 0, &len);
  std::vector<uint8_t> point(len);
  EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &len);
  // For P-256 the point is 65 bytes and 64 are returned.
  return {point.begin() + 1, point.end()};
}

// A server TLS context with this certificate and key.
inline SSL_CTX* server_tls(X509* cert, EVP_PKEY* key, const std::vector<X509*>& chain = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(SSL_CTX_use_certificate(ctx, cert) == 1, "server cert");
  check(SSL_CTX_use_PrivateKey(ctx, key) == 1, "server key");
  for (X509* c : chain) {
    // SSL_CTX_add_extra_chain_cert takes over a reference without adding one, so one is added here
    // and the caller keeps its own.
    X509_up_ref(c);
    SSL_CTX_add_extra_chain_cert(ctx, c);
  }
  return ctx;
}

// ---- Minimal DER writer for custom extensions ---------------------------------------------

inline std::vector<uint8_t> der_tlv(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out{tag};
  size_t n = content.size();
  // Lengths below 128 fit in one byte; longer ones get a prefix that tells how many length bytes
  // follow. 300 bytes of content, 0x012C, gives 82 01 2C. Two length bytes are the most written
  // here, so content must stay under 65536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline std::vector<uint8_t> der_seq(const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> content;
  // Items must already be encoded and keep their order; an empty list gives 30 00.
  for (const auto& i : items) content.insert(content.end(), i.begin(), i.end());
  return der_tlv(0x30, content);
}

inline std::vector<uint8_t> der_oid(const char* dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
  int len = i2d_ASN1_OBJECT(obj, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_ASN1_OBJECT(obj, &p);
  ASN1_OBJECT_free(obj);
  return out;
}

inline std::vector<uint8_t> der_int(long v) {
  ASN1_INTEGER* i = ASN1_INTEGER_new();
  // The encoder adds a zero byte where the top bit would otherwise read as a sign: 128 becomes 02
  // 02 00 80.
  ASN1_INTEGER_set(i, v);
  int len = i2d_ASN1_INTEGER(i, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_ASN1_INTEGER(i, &p);
  ASN1_INTEGER_free(i);
  return out;
}

inline std::vector<uint8_t> der_octets(std::span<const uint8_t> b) { return der_tlv(0x04, b); }

}  // namespace velmora::testpki
