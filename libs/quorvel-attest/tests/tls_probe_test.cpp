/*
 * Tests the TLS probe that connects to a server and returns the SHA-256 digests of its leaf
 * certificate and public key. A throwaway CA issues a leaf for a local HTTPS server, and the probe
 * is told to trust that CA's PEM. Expected digests are computed with OpenSSL directly, so the
 * library's own DER walker is compared with an independent result. Name lookup is replaced by a
 * function in the options where a resolver's answer matters, and the last test feeds the walker
 * certificates and broken DER without a connection.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "fakes/simple_http_server.hpp"
#include "fakes/test_pki.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/quorvel-attest/tls_spki.hpp"

namespace qa = velmora::quorvel_attest;
namespace pki = velmora::testpki;
using velmora::fakes::SimpleReply;
using velmora::fakes::SimpleRequest;
using velmora::fakes::SimpleHttpServer;

namespace {

// SHA-256 of the key's SubjectPublicKeyInfo as OpenSSL encodes it (not through our DER walker).
std::string spki_digest_of(EVP_PKEY* key) {
  // With a null output i2d_PUBKEY only returns the encoded length, which sizes the buffer for the
  // second call.
  int len = i2d_PUBKEY(key, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // i2d_PUBKEY moves the pointer it is given past the bytes it wrote. A separate pointer is
  // needed, since der.data() can't be advanced.
  unsigned char* p = der.data();
  i2d_PUBKEY(key, &p);
  uint8_t d[32];
  SHA256(der.data(), der.size(), d);
  return velmora::core::hex_encode(d);
}

// A self-signed root: there is no issuer certificate, and the key that signs is the one being
// certified. The key is declared before the certificate so that it exists when the constructor
// body uses it.
struct TestCa {
  pki::Key key = pki::ec_key("P-256");
  pki::Cert cert;
  TestCa() {
    pki::CertRecipe recipe{{{"CN", "Probe Test Root"}}, 1};
    recipe.ca = true;
    cert = pki::issue(recipe, key.get(), nullptr, key.get());
  }
  std::string pem() const { return pki::pem(cert.get()); }
};

// An HTTPS server with a fresh key and a leaf from the given CA. The tests read the key and the
// leaf back to compute the digests the probe should report.
struct TlsServer {
  pki::Key key = pki::ec_key("P-256");
  pki::Cert leaf;
  std::unique_ptr<SimpleHttpServer> server;

  // The SANs decide which host names the probe can accept. With hang_up set, the flag is handed on
  // in each reply the server gives.
  TlsServer(const TestCa& ca, std::vector<std::string> sans, bool hang_up = false) {
    pki::CertRecipe recipe{{{"CN", "edge"}}, 2};
    recipe.sans = std::move(sans);
    leaf = pki::issue(recipe, key.get(), ca.cert.get(), ca.key.get());
    SSL_CTX* ctx = pki::server_tls(leaf.get(), key.get());
    server = std::make_unique<SimpleHttpServer>(
        [hang_up](const SimpleRequest&) { return SimpleReply{200, {}, "ok", hang_up}; }, ctx);
    // SSL_CTX is reference counted, so this gives up only the constructor's own reference.
    SSL_CTX_free(ctx);
  }
};

// The PEM text goes into a string owned by the caller, so it outlives this function together with
// the returned options. A later call with the same holder overwrites it.
qa::TlsProbeOptions trusting(const TestCa& ca, std::string& holder) {
  holder = ca.pem();
  qa::TlsProbeOptions o;
  o.roots_pem = holder;
  return o;
}

}  // namespace

// The leaf names both an IP address and a DNS name, so the two ways of matching a host each get a
// successful run.
TEST(TlsProbe, ReadsTheLeafOfALiveConnection) {
  TestCa ca;
  std::string roots;
  for (bool hang_up : {false, true}) {  // a server that closes right after the handshake too
    TlsServer srv(ca, {"IP:127.0.0.1", "DNS:localhost"}, hang_up);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto id = qa::fetch_peer_tls_identity(host, srv.server->port(), trusting(ca, roots));
      ASSERT_TRUE(id) << host << ": " << id.error().display();
      EXPECT_EQ(id->spki_sha256, spki_digest_of(srv.key.get()));
      auto der = pki::der(srv.leaf.get());
      uint8_t d[32];
      SHA256(der.data(), der.size(), d);
      // The certificate digest covers the whole DER of the leaf, whereas the SPKI digest covers
      // only the public key structure inside it.
      EXPECT_EQ(id->cert_sha256, velmora::core::hex_encode(d));
    }
    auto seen = srv.server->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/healthz");
    EXPECT_EQ(seen[0].header("Connection"), "close");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1");
  }
}

// The leaf names only edge.example, so connecting by IP address fails even with the right root. A
// refused handshake shows up as a write error, while an unusable host name has an error of its
// own.
TEST(TlsProbe, RefusesUntrustedOrMisnamedServersAndBadTargets) {
  TestCa ca, other_ca;
  std::string roots;
  TlsServer srv(ca, {"DNS:edge.example"});
  struct Case {
    std::string host;
    uint16_t port;
    const TestCa* trusted;
    std::string error_start;
  } cases[] = {
      {"127.0.0.1", srv.server->port(), &other_ca, "tls: write: "},  // unknown root
      {"127.0.0.1", srv.server->port(), &ca, "tls: write: "},        // name not in the certificate
      {"bad host!", 443, &ca, "tls: server name: "},
      {"", 443, &ca, "tls: server name: "},
  };
  for (const auto& c : cases) {
    auto id = qa::fetch_peer_tls_identity(c.host, c.port, trusting(*c.trusted, roots));
    ASSERT_FALSE(id) << c.host;
    EXPECT_EQ(id.error().display().rfind(c.error_start, 0), 0u) << id.error().display();
  }
  // The prefix "tls: write: " would fit other write failures too, so this also asks that the text
  // mention the certificate.
  auto untrusted = qa::fetch_peer_tls_identity("127.0.0.1", srv.server->port(), trusting(other_ca, roots));
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;

  // The inner block destroys the server before the probe runs, leaving a port number that was just
  // in use but has no listener. Error 111 is Linux's ECONNREFUSED.
  uint16_t closed;
  {
    TlsServer gone(ca, {"IP:127.0.0.1"});
    closed = gone.server->port();
  }
  auto refused = qa::fetch_peer_tls_identity("127.0.0.1", closed, trusting(ca, roots));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "tls: tcp 127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)");
}

// The resolver's answers, without asking the network: a name that resolves to nothing (no such
// name, no address for it, or an empty list) is "could not resolve to any addresses"; a resolver
// that did not answer keeps its own text.
TEST(TlsProbe, ANameThatResolvesToNothing) {
  TestCa ca;
  std::string roots;
  struct Case {
    // Has the signature of getaddrinfo as a plain function pointer, which the lambdas below can
    // convert to because they capture nothing.
    int (*resolve)(const char*, const char*, const addrinfo*, addrinfo**);
    std::string error;
  } cases[] = {
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; },
       "tls: tcp edge.invalid:443: could not resolve to any addresses"},
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NODATA; },
       "tls: tcp edge.invalid:443: could not resolve to any addresses"},
      {[](const char*, const char*, const addrinfo*, addrinfo** out) {
         *out = nullptr;
         // Success with a null list is a separate path from an error code, yet must end in the
         // same message.
         return 0;
       },
       "tls: tcp edge.invalid:443: could not resolve to any addresses"},
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; },
       std::string("tls: tcp edge.invalid:443: failed to lookup address information: ") + gai_strerror(EAI_AGAIN)},
  };
  for (const auto& c : cases) {
    auto options = trusting(ca, roots);
    options.resolve = c.resolve;
    auto unknown = qa::fetch_peer_tls_identity("edge.invalid", 443, options);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), c.error);
  }
}

// The walker must find the key at the right place in both certificate layouts. A version 1
// certificate leaves out the leading version field, so the fields after it move up by one.
TEST(SpkiDigest, WalksTheCertificateStructure) {
  TestCa ca;
  auto key = pki::ec_key("P-384");
  pki::CertRecipe v3{{{"CN", "a"}}, 5};
  pki::CertRecipe v1 = v3;
  v1.v1 = true;
  pki::CertRecipe later = v3;
  // Only the expiry differs from v3. The key digest must stay equal while the certificate digest
  // changes, as happens when a certificate is renewed with the same key.
  later.not_after_offset = 86400 * 30;
  auto c3 = pki::issue(v3, key.get(), ca.cert.get(), ca.key.get());
  auto c1 = pki::issue(v1, key.get(), ca.cert.get(), ca.key.get());
  auto c_later = pki::issue(later, key.get(), ca.cert.get(), ca.key.get());
  auto i3 = qa::identity_from_cert_der(pki::der(c3.get()));
  auto i1 = qa::identity_from_cert_der(pki::der(c1.get()));
  auto il = qa::identity_from_cert_der(pki::der(c_later.get()));
  ASSERT_TRUE(i3 && i1 && il);
  EXPECT_EQ(i3->spki_sha256, spki_digest_of(key.get()));
  EXPECT_EQ(i1->spki_sha256, i3->spki_sha256);
  EXPECT_EQ(il->spki_sha256, i3->spki_sha256);
  EXPECT_NE(il->cert_sha256, i3->cert_sha256);

  using B = std::vector<uint8_t>;
  // The length errors cover five length bytes (0x85), the indefinite form (0x80), and 0x82 with
  // only one of its two bytes present. A length of 5 with two bytes left is out of range instead.
  // In the last row the 16 bytes of the inner SEQUENCE hold the version (5), the serial (3) and
  // four empty SEQUENCEs (8), so the walk reaches the end where the key should be.
  struct Case {
    B der;
    std::string error;
  } cases[] = {
      {{0x30}, "tls: der truncated"},
      {{0x30, 0x85, 1, 1, 1, 1, 1}, "tls: der length"},
      {{0x30, 0x80, 0, 0}, "tls: der length"},
      {{0x30, 0x82, 0x01}, "tls: der length"},
      {{0x30, 0x05, 0x30, 0x00}, "tls: der out of range"},
      {{0x31, 0x02, 0x30, 0x00}, "tls: cert not SEQUENCE"},
      {{0x30, 0x02, 0x02, 0x00}, "tls: tbs not SEQUENCE"},
      // TBSCertificate that ends right after the subject.
      {{0x30, 0x12, 0x30, 0x10, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00,
        0x30, 0x00},
       "tls: der short"},
  };
  for (const auto& c : cases) {
    auto r = qa::spki_sha256_hex(c.der);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // 0x81 says one length byte follows, and that byte is 2. The content is therefore aa bb, and cc
  // is left over as the rest.
  auto t = qa::read_tlv(B{0x04, 0x81, 0x02, 0xaa, 0xbb, 0xcc});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tag, 0x04);
  EXPECT_EQ(t->content.size(), 2u);
  EXPECT_EQ(t->rest.size(), 1u);
}
