/*
 * Connects to a host over TLS, lets OpenSSL verify its certificate against the configured roots
 * and the host name or address, and returns SHA-256 hashes of the leaf's public key info and of
 * the whole certificate. fetch_peer_tls_identity does the network part: name check, resolving,
 * connecting, handshake and one small request. The leaf's DER then goes through
 * identity_from_cert_der to spki_sha256_hex, which walks the certificate fields by hand. Those two
 * work on bytes alone and do no verification, so a caller using them directly gets hashes of
 * whatever it passed in.
 */
#include "velmora/quorvel-attest/tls_spki.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "der.hpp"
#include "ossl.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/web_roots.hpp"

namespace velmora::quorvel_attest {

TlsProbeOptions TlsProbeOptions::production() {
  TlsProbeOptions o;
  o.roots_pem = core::web_roots_pem();
  return o;
}

// Reads one element and turns a DER error into a TLS one. The rest field is what follows the
// element, so feeding it back in steps through a sequence.
AttestResult<DerElement> read_tlv(std::span<const uint8_t> bytes) {
  auto t = der::read(bytes);
  if (!t) return std::unexpected(AttestError::tls(t.error()));
  return DerElement{t->tag, t->content, t->rest};
}

AttestResult<std::string> spki_sha256_hex(std::span<const uint8_t> cert_der) {
  auto cert = read_tlv(cert_der);
  if (!cert) return std::unexpected(cert.error());
  if (cert->tag != 0x30) return std::unexpected(AttestError::tls("cert not SEQUENCE"));
  auto tbs = read_tlv(cert->content);
  if (!tbs) return std::unexpected(tbs.error());
  if (tbs->tag != 0x30) return std::unexpected(AttestError::tls("tbs not SEQUENCE"));
  std::span<const uint8_t> p = tbs->content;
  // The version field is tagged 0xA0 and is left out of version 1 certificates. Skipping it only
  // when present keeps the count of five fields below correct for both forms.
  if (!p.empty() && p[0] == 0xA0) {
    auto version = read_tlv(p);
    if (!version) return std::unexpected(version.error());
    p = version->rest;
  }
  for (int i = 0; i < 5; ++i) {  // serialNumber, signature, issuer, validity, subject
    auto skipped = read_tlv(p);
    if (!skipped) return std::unexpected(skipped.error());
    p = skipped->rest;
  }
  // An element needs at least a tag byte and a length byte.
  if (p.size() < 2) return std::unexpected(AttestError::tls("der short"));
  auto spki = der::read(p);
  if (!spki) return std::unexpected(AttestError::tls(spki.error()));
  // Hashes the whole element with its tag and length, as public key pins do. The content alone
  // would give a different hash, which is why der::read is called directly here: DerElement does
  // not carry the whole element.
  return core::hex_encode(ossl::sha256(spki->whole));
}

// The two hashes age differently: a certificate renewed with the same key keeps its public key
// hash but gets a new certificate hash.
AttestResult<PeerTlsIdentity> identity_from_cert_der(std::span<const uint8_t> cert_der) {
  auto spki = spki_sha256_hex(cert_der);
  if (!spki) return std::unexpected(spki.error());
  return PeerTlsIdentity{std::move(*spki), core::hex_encode(ossl::sha256(cert_der))};
}

namespace {

// Sixteen bytes hold either address form. Brackets are not understood: "[::1]" is no literal here,
// and is_dns_name refuses it as well.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A DNS name as TLS server names allow: labels of letters, digits, "-" and "_", 1 to 63
// characters, not starting or ending with "-"; at most 253 characters; one final dot allowed.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The comparison includes name.size() so that an empty last label is seen. "a.." loses one dot
  // and becomes "a.", whose second round starts at 2, equal to the size, finds an empty label and
  // fails.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };

// Blocks SIGPIPE on this thread while the connection is used, so that a peer that closed
// first cannot end the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    timespec zero{0, 0};
    // Pending signals are drained before the old mask returns, since unblocking first would
    // deliver them. The zero timeout makes the call return at once when nothing is pending.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
};

// Must be called right after the failed SSL call, because SSL_get_error looks at the thread's
// error queue, which this function then empties. A certificate problem is appended to the general
// reason, so the text says why verification failed and not merely that it did.
std::string ssl_failure_text(SSL* ssl, int ret) {
  int err = SSL_get_error(ssl, ret);
  long verify = SSL_get_verify_result(ssl);
  unsigned long code = ERR_peek_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "TLS error";
  }
  ERR_clear_error();
  if (verify != X509_V_OK) {
    std::string v = X509_verify_cert_error_string(verify);
    return text.empty() ? "certificate verify failed: " + v : text + ": " + v;
  }
  if (!text.empty()) return text;
  if (err == SSL_ERROR_SYSCALL) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "timed out";
    return errno ? core::last_os_error_text() : std::string("connection closed during handshake");
  }
  if (err == SSL_ERROR_ZERO_RETURN) return "connection closed";
  return "TLS failure " + std::to_string(err);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the source, whose destructor closes it.
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

AttestResult<PeerTlsIdentity> fetch_peer_tls_identity(std::string_view host_view, uint16_t port,
                                                      const TlsProbeOptions& options) {
  const std::string host(host_view);
  const bool ip = is_ip_literal(host);
  // Refused before any lookup, so a malformed name never reaches the resolver or the request text.
  if (!ip && !is_dns_name(host)) return std::unexpected(AttestError::tls("server name: invalid dns name"));

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(AttestError::tls(ossl::last_error("could not create TLS context")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());  // empty: no system roots
  // If the PEM cannot be read the store stays empty and verification in the handshake fails. The
  // store takes its own reference to each certificate, so roots may go out of scope.
  if (auto roots = ossl::certs_from_pem(options.roots_pem)) {
    for (auto& c : *roots) X509_STORE_add_cert(store, c.get());
  }
  // ssl_failure_text reports the oldest queued error, so leftovers from loading the roots would
  // hide the real cause.
  ERR_clear_error();

  const std::string target = "tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = options.resolve(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // A name that resolves to nothing (no such name, or no address for it) is told as such; other
  // resolver failures (a resolver that did not answer) keep the resolver's text.
  if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_ADDRFAMILY)
    return std::unexpected(AttestError::tls(target + "could not resolve to any addresses"));
  if (gai != 0)
    return std::unexpected(AttestError::tls(target + "failed to lookup address information: " + gai_strerror(gai)));
  // The list is released with freeaddrinfo, so a replacement for options.resolve must return one
  // that this call can free.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(found, ::freeaddrinfo);
  Socket sock;
  std::string last_error = "could not resolve to any addresses";
  // Addresses are tried in the resolver's order and the first that connects is used. Each failed
  // socket closes at the end of its round, and if none connects the message is that of the last
  // address.
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) {
      last_error = core::last_os_error_text();
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      sock = std::move(s);
      break;
    }
    last_error = core::last_os_error_text();
  }
  if (sock.get() < 0) return std::unexpected(AttestError::tls(target + last_error));
  timeval tv{options.io_timeout_seconds, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  bool set_up = ssl && SSL_set_fd(ssl.get(), sock.get()) == 1;
  // The first call sends the name so that the server can choose its certificate, and the second
  // makes verification require that name. Server name indication does not allow addresses, so for
  // an IP literal only the certificate check is set.
  if (set_up && !ip) set_up = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
  if (set_up && ip) set_up = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  if (!set_up) return std::unexpected(AttestError::tls(ossl::last_error("could not create TLS connection")));
  // There is no separate handshake call: the first SSL_write performs it. Certificate failures
  // therefore show up under the "write: " prefix, and the request is not sent if verification
  // fails.
  SSL_set_connect_state(ssl.get());

  SigpipeGuard sigpipe;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  int w = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  if (w <= 0) return std::unexpected(AttestError::tls("write: " + ssl_failure_text(ssl.get(), w)));
  char buf[256];
  (void)SSL_read(ssl.get(), buf, sizeof buf);  // the answer itself does not matter
  ERR_clear_error();

  // The chain is borrowed from ssl and must not be freed. On the client side it includes the
  // server's own certificate, at index 0.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  if (!chain) return std::unexpected(AttestError::tls("no peer certificates"));
  if (sk_X509_num(chain) == 0) return std::unexpected(AttestError::tls("empty peer chain"));
  auto leaf = ossl::cert_to_der(sk_X509_value(chain, 0));
  return identity_from_cert_der(leaf);
}

}  // namespace velmora::quorvel_attest
