/*
 * Listens on a port the kernel picks and serves each accepted connection on a thread of its own.
 * That thread does the TLS handshake if a certificate was given, reads one request, stores a copy
 * for requests(), then runs the handler with a FakeConnection to write through; the connection is
 * closed once the handler returns. One mutex guards the open sockets and the recorded requests,
 * while the stop flag and the connection count are atomic. Destruction sets the flag, shuts the
 * sockets down to wake blocked threads and joins them, so it waits for running handlers.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection's request is parsed and
// handed to a handler that writes the reply byte by byte as it likes (split bodies, stalls,
// redirects, huge bodies), optionally over TLS. It also serves as a forward proxy for plain
// http, since absolute-form request targets reach the handler unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace velmora::fakes {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match in arrival order, or null when the header is absent. The pointer
  // points into headers, so it lasts no longer than the request.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) return &v;
    return nullptr;
  }
  // Each match adds 1, so a test can tell a header sent twice (2) from one sent once.
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += iequal(k, name);
    return n;
  }
  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }
};

// Borrows the socket and the TLS session from serve(), which frees and closes them after the
// handler returns, so a handler must not keep a reference to it.
class FakeConnection {
 public:
  FakeConnection(int fd, SSL* ssl, const std::atomic<bool>* stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // Writes all bytes at once (one TCP send as far as the kernel allows).
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a plain send to a closed peer into a failed call instead of a SIGPIPE
      // that would end the test process.
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), int(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // Writes a status line and headers (Connection: close is added).
  bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // serve() reads one request per connection, so the client is told not to reuse it.
    out += "Connection: close\r\n\r\n";
    return write(out);
  }

  // A whole reply with a Content-Length.
  bool respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Added after the caller's headers, so a caller that passes its own Content-Length sends two.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return head(status, headers) && write(body);
  }

  // Waits, returning early when the server stops or the client goes away. False when the
  // client closed the connection.
  bool pause_ms(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // False here means the server is stopping, not that the client left; a handler should give
      // up in both cases.
      if (stopping_->load()) return false;
      if (client_closed()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // True once the client has closed or reset the connection.
  bool client_closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    // Readable can mean data or end of stream. Peeking at one byte tells them apart without taking
    // it from a later read: 0 is an orderly close, EAGAIN means there is nothing to read yet.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Waits up to ms for the client to close; true when it did.
  bool wait_client_close(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (client_closed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>* stopping_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const FakeRequest&, FakeConnection&)>;
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  explicit LoopbackHttpServer(Handler handler, std::optional<Tls> tls = std::nullopt) : handler_(std::move(handler)) {
    if (tls) setup_tls(*tls);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed sin_port asks the kernel for any free port; getsockname below reads back which
    // one it gave.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and its workers use ctx_, which
    // must be set by then.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    // Set before the listening socket is shut down, so that the failing accept4 finds the flag and
    // the loop returns instead of retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      // With the acceptor joined, no socket can be added any more. finish() closes under the same
      // lock, so a number still in the list is an open connection and not one the kernel has
      // reused.
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since each worker takes it in finish() and would deadlock
    // otherwise.
    for (auto& t : workers_) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  size_t connections() const { return connections_.load(); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void setup_tls(const Tls& tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls.cert_pem.data(), int(tls.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls.key_pem.data(), int(tls.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("bad test certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Counted before the handshake and the parse, so connections() can exceed the number of
      // recorded requests.
      ++connections_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate ends up here: no request is recorded and the handler
      // is not called.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        finish(fd);
        return;
      }
    }
    FakeRequest req;
    if (read_request(fd, ssl, req)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      FakeConnection conn(fd, ssl, &stopping_);
      handler_(req, conn);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    // Removed from the list before the close, in one locked step, so the destructor never shuts
    // down a number that is already closed.
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  static ssize_t read_some(int fd, SSL* ssl, char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, int(n)) : ::recv(fd, buf, n, 0);
  }

  static bool read_request(int fd, SSL* ssl, FakeRequest& req) {
    std::string data;
    char buf[16384];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read_some(fd, ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, size_t(n));
    }
    std::string_view head(data.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" s1 is 3 and s2 is 6, so the target is the 6 - 3 - 1 = 2 characters
    // from index 4, "/a".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = std::string(first.substr(0, s1));
    req.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header line has no line end inside head, which stops before the blank line.
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      pos = e + 2;
    }
    // Reads are not aligned to the head, so whatever came after the blank line is the start of the
    // body. The 4 skips the two line ends.
    req.body = data.substr(end + 4);
    // Without a Content-Length the body is just what arrived along with the head; chunked bodies
    // are not decoded.
    size_t want = 0;
    if (const std::string* cl = req.header("Content-Length")) want = std::stoul(*cl);
    while (req.body.size() < want) {
      ssize_t n = read_some(fd, ssl, buf, sizeof buf);
      if (n <= 0) return false;
      req.body.append(buf, size_t(n));
    }
    return true;
  }

  // Runs on the connection threads, several at once if clients overlap, so state it shares needs
  // its own lock.
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<FakeRequest> requests_;
};

}  // namespace velmora::fakes
