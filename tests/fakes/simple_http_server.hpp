/*
 * A background thread takes connections from a listening socket, reads one request from each,
 * passes it to the handler and writes back the reply. The socket is listening before the
 * constructor returns, so a client may connect as soon as it has base_url(). The destructor wakes
 * the thread through a pipe and joins it before it closes any descriptor. The request log is
 * shared with the test's threads under a mutex; the handler runs on the server thread without that
 * mutex held, so it may call seen().
 */
#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS (OpenSSL): one
// connection at a time, one handler call per request, then the connection is closed. It
// records every request it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::fakes {

struct SimpleRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case, and the first match wins when a header repeats. An absent
  // header and one with an empty value both give an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return {};
  }
};

struct SimpleReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang_up = false;  // close the connection without answering
  bool no_length = false;  // no Content-Length: the body ends where the connection closes
};

class SimpleHttpServer {
 public:
  using Handler = std::function<SimpleReply(const SimpleRequest&)>;

  // `tls` (optional) is the server's TLS context; the server takes a reference to it.
  explicit SimpleHttpServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    ::signal(SIGPIPE, SIG_IGN);
    // The extra reference lets the caller free its own SSL_CTX while the server still runs.
    if (tls_) SSL_CTX_up_ref(tls_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so the kernel picks a free port at bind; getsockname below reads back
    // which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("loopback server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) throw std::runtime_error("loopback server: pipe failed");
    // Started last, because run() uses fd_ and stop_ at once.
    thread_ = std::thread([this] { run(); });
  }

  ~SimpleHttpServer() {
    char c = 0;
    // The byte makes stop_[0] readable, which ends the poll in run(). A connection already being
    // served is finished first, so the join may wait for it.
    [[maybe_unused]] auto n = ::write(stop_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (tls_) SSL_CTX_free(tls_);
  }

  // The thread holds `this`, so the object must stay at its address; deleting the copies rules out
  // moves too.
  SimpleHttpServer(const SimpleHttpServer&) = delete;
  SimpleHttpServer& operator=(const SimpleHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  std::vector<SimpleRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Limits each receive to 10 seconds, which serve() then treats as end of input. Connections
      // are served in turn, so a silent client would otherwise hold up the others and the
      // destructor.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    auto recv_some = [&](char* buf, size_t n) -> long {
      if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(c, buf, n, 0);
    };
    auto send_all = [&](const std::string& data) {
      size_t off = 0;
      while (off < data.size()) {
        long w = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                     : ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    };
    std::string in;
    char buf[4096];
    size_t header_end;
    // The head may arrive in pieces. If the peer closes or times out before the blank line,
    // header_end stays npos and nothing is recorded or answered.
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    if (header_end != std::string::npos) {
      SimpleRequest req;
      std::string head = in.substr(0, header_end);
      // Bytes read past the blank line are already the start of the body.
      std::string rest = in.substr(header_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4.
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
      }
      size_t want = 0;
      if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
      while (rest.size() < want) {
        long n = recv_some(buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
      }
      req.body = rest;
      // Recorded before the handler runs, so a request is in the log by the time its client has
      // the reply, and hang_up requests are logged too.
      requests_++;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }
      SimpleReply reply = handler_(req);
      if (!reply.hang_up) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        // The handler's headers go out as given, so one that sets its own Content-Length must also
        // set no_length, or two are sent.
        if (!reply.no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        send_all(out);
      }
    }
    if (ssl) {
      // Sends close_notify, by which a TLS client can tell a finished body from a cut connection
      // when there is no length.
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<SimpleRequest> seen_;
  std::thread thread_;
};

}  // namespace velmora::fakes
