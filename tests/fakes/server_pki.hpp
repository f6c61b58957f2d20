/*
 * Makes a self-signed P-256 CA and a server certificate signed by it, and returns both
 * certificates and the server's key as PEM text. A client trusts ca_cert_pem, and a server loads
 * the other two. The CA's key is freed when make() returns, so nothing more can be signed under
 * that CA.
 */
#pragma once
// A throw-away certificate authority and server certificate for loopback HTTPS fakes,
// made fresh in memory for each test run (nothing secret is stored in the repository).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::fakes {

struct ServerPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // A CA, and a server certificate it signed for the given DNS names and IP addresses.
  static ServerPki make(const std::vector<std::string>& dns = {"localhost", "fake.test"},
                      const std::vector<std::string>& ips = {"127.0.0.1", "::1"}) {
    auto ca_key = key();
    auto ca = cert(ca_key.get(), nullptr, ca_key.get(), "Velmora Test CA", true, "");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    auto leaf_key = key();
    auto leaf = cert(leaf_key.get(), ca.get(), ca_key.get(), "fake.test", false, san);
    return ServerPki{pem(ca.get()), pem(leaf.get()), pem_key(leaf_key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return Key(k, EVP_PKEY_free);
  }

  static void add_ext(X509* c, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Without an issuer the certificate is its own, as for the CA.
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension");
    // Adds a copy at the end, so ext still has to be freed here.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static Cert cert(EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key, const std::string& cn, bool is_ca,
                   const std::string& san) {
    static long serial = 1;
    Cert c(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    // Valid from an hour ago, so a slightly slow clock does not reject it, until seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
    X509_set_pubkey(c.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The name is copied, so for the CA this must come after its CN has been added.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(c.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(c.get(), issuer, NID_ext_key_usage, "serverAuth");
      add_ext(c.get(), issuer, NID_subject_alt_name, san);
    }
    // Hashes the public key, which must therefore be set already.
    add_ext(c.get(), issuer, NID_subject_key_identifier, "hash");
    // The signature covers all the fields and extensions, so it has to be the last step.
    if (X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return c;
  }

  static std::string from_bio(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so it is copied before the BIO is freed.
    std::string out(data, size_t(n));
    BIO_free(b);
    return out;
  }
  static std::string pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    return from_bio(b);
  }
  static std::string pem_key(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return from_bio(b);
  }
};

}  // namespace velmora::fakes
