// Bytes for the page on the shell's scheme: a call's channel messages and large replies reach
// the page as response bodies it reads with fetch(), not as script the web view has to run.
//
// A channel's body is one end of a local socket pair. The command's thread writes each message
// into it as it sends it (the kernel copies it once, no main-thread work); the web view reads the
// other end on the main loop in its own 8 KiB steps and passes the bytes to the web process. When
// the page reads slower than the command sends, the socket fills and the sending thread waits
// (and the HTTP client with it, so the server is held back by TCP). Either side may come first:
// the page's request for the body and the command that writes it each find or leave the other
// end under the body's token. A large reply's text waits under a fresh token until the page
// fetches it once.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shell/page_messages.hpp"
#include "shell/shell_internal.hpp"
#include "shell/test_hooks.hpp"

namespace velmora::shell {

BodyWriter::~BodyWriter() { close(); }

void BodyWriter::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BodyWriter::write(std::string_view head, std::string_view text, const std::function<bool()>& gone) {
  std::lock_guard lock(mutex_);
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(text.data()), text.size()}};
  int first = 0;
  while (fd_ >= 0 && first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The page is behind: wait until it has read some, looking now and then whether it left.
      pollfd p{fd_, POLLOUT, 0};
      while (::poll(&p, 1, 200) == 0)
        if (gone && gone()) return false;
      continue;
    }
    size_t left = static_cast<size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return fd_ >= 0;
}

PageBody::PageBody(PageBody&& o) noexcept
    : generation(o.generation), read_fd(std::exchange(o.read_fd, -1)), writer(std::move(o.writer)), reply(std::move(o.reply)) {}

PageBody::~PageBody() {
  if (read_fd >= 0) ::close(read_fd);
}

namespace {

std::string random_token() {
  unsigned char rnd[16];
  size_t got = 0;
  while (got < sizeof rnd) {
    const ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : rnd) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A socket pair for one body: [0] the page's end (read on the main loop), [1] the writer's.
bool body_sockets(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  return true;
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

std::shared_ptr<BodyWriter> channel_body_writer(ShellState& s, const std::string& token) {
  const uint64_t generation = s.page_generation.load();
  if (auto it = s.bodies.find(token); it != s.bodies.end()) {
    // The page's request came first and holds the reading end.
    auto writer = it->second.generation == generation ? std::move(it->second.writer) : nullptr;
    s.bodies.erase(it);
    return writer;
  }
  int fds[2];
  if (!body_sockets(fds)) return nullptr;
  PageBody body;
  body.generation = generation;
  body.read_fd = fds[0];
  s.bodies.emplace(token, std::move(body));
  return std::make_shared<BodyWriter>(fds[1]);
}

std::string hold_reply_body(ShellState& s, std::string text) {
  std::string token = random_token();
  PageBody body;
  body.generation = s.page_generation.load();
  body.reply = std::move(text);
  s.bodies.emplace(token, std::move(body));
  return token;
}

void serve_body(ShellState& s, WebKitURISchemeRequest* request, std::string_view token) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* secret = headers ? soup_message_headers_get_one(headers, std::string(kBodySecretHeader).c_str()) : nullptr;
  // Only the main window's page on the embedded origin, through its bridge (the secret).
  if (view != s.web_view || !from_embedded_page(view) || !method || std::string_view(method) != "GET" || !secret ||
      s.bridge_secret.empty() || s.bridge_secret != secret || !valid_body_token(token)) {
    refuse(request, "not the application's window");
    return;
  }
  const uint64_t generation = s.page_generation.load();
  auto it = s.bodies.find(token);
  if (it != s.bodies.end() && it->second.generation != generation) {
    s.bodies.erase(it);
    it = s.bodies.end();
  }
#ifdef VELMORA_TEST_HOOKS
  log_command_for_tests(it != s.bodies.end() && it->second.reply ? "(body) reply" : "(body) channel");
#endif
  if (it != s.bodies.end() && it->second.reply) {
    auto* text = new std::string(std::move(*it->second.reply));
    s.bodies.erase(it);
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) {
                                                 auto* t = static_cast<std::string*>(p);
                                                 const bool large = t->size() >= (1u << 20);
                                                 delete t;
                                                 // The reply's pages go back to the system a moment later.
                                                 if (large) trim_heaps_soon();
                                               },
                                               text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    respond(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  int read_fd = -1;
  if (it != s.bodies.end() && it->second.read_fd >= 0) {
    read_fd = std::exchange(it->second.read_fd, -1);
    s.bodies.erase(it);
  } else if (it != s.bodies.end()) {
    refuse(request, "this body was already asked for");
    return;
  } else {
    // Before its command: leave the writing end for it.
    int fds[2];
    if (!body_sockets(fds)) {
      refuse(request, "no body could be opened");
      return;
    }
    PageBody body;
    body.generation = generation;
    body.writer = std::make_shared<BodyWriter>(fds[1]);
    s.bodies.emplace(std::string(token), std::move(body));
    read_fd = fds[0];
  }
  GInputStream* stream = g_unix_input_stream_new(read_fd, TRUE);
  respond(request, stream, -1);
  g_object_unref(stream);
}

void drop_page_bodies(ShellState& s) {
  const uint64_t generation = s.page_generation.load();
  std::erase_if(s.bodies, [generation](const auto& entry) { return entry.second.generation != generation; });
}

}  // namespace velmora::shell
