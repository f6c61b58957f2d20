/*
 * Walks the embedded PEM text certificate by certificate and checks that each is a CA whose
 * subject equals its issuer, that none repeats, and that the number read matches the reported
 * count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "velmora/core/web_roots.hpp"

using namespace velmora::core;

// Every embedded block is a distinct, self-issued CA certificate, and the set is the whole
// Mozilla set rather than a fragment.
TEST(WebRoots, EveryBlockIsADistinctRootAuthority) {
  const auto pem = web_roots_pem();
  ASSERT_GT(web_roots_count(), 100u);
  // The BIO reads pem in place without a copy, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  size_t n = 0;
  std::set<std::string> fingerprints;
  // The loop ends at a block that cannot be parsed as well as at the end of the text, so a broken
  // block shows up as a lower n in the count check.
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    ++n;
    EXPECT_EQ(X509_check_ca(cert.get()), 1) << "certificate " << n << " is not a CA";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0)
        << "certificate " << n << " is not self-issued";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &len), 1);
    EXPECT_TRUE(fingerprints.insert(std::string(reinterpret_cast<char*>(md), len)).second)
        << "certificate " << n << " appears twice";
  }
  EXPECT_EQ(n, web_roots_count());
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
}
