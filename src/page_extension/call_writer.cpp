/*
 * Queues the page's calls as length-prefixed records in the link's `calls` buffer and drains that
 * buffer into a non-blocking socket. A call is appended and written at once; what the socket does
 * not take stays queued for a main-loop watch. Both paths look the link up again by page id, since
 * the page may have changed or gone meanwhile.
 */
#include "call_writer.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "page_rules.hpp"

namespace velmora::page {

bool write_calls(PageLink& link) {
  while (!link.calls.empty()) {
    // A partial send may stop inside a record; the erase below keeps the rest at the front, so the
    // next send continues at the right byte. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    const ssize_t n = ::send(link.fd, link.calls.data(), link.calls.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      link.calls.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

static gboolean on_calls_writable(gint fd, GIOCondition, gpointer data) {
  auto it = g_links.find(GPOINTER_TO_SIZE(data));
  if (it == g_links.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
  write_calls(it->second);
  if (!it->second.calls.empty()) return G_SOURCE_CONTINUE;
  // Cleared because returning G_SOURCE_REMOVE destroys the source; the next call may then write
  // directly.
  it->second.calls_watch = 0;
  return G_SOURCE_REMOVE;
}

JSValueRef send_call(JSContextRef js, JSObjectRef function, JSObjectRef, size_t count, const JSValueRef args[],
                     JSValueRef*) {
  const auto* offer = static_cast<const Offer*>(JSObjectGetPrivate(function));
  auto it = offer ? g_links.find(offer->page_id) : g_links.end();
  if (count < 1 || !JSValueIsString(js, args[0]) || it == g_links.end() || it->second.document != offer->document ||
      it->second.fd < 0)
    return JSValueMakeBoolean(js, false);
  PageLink& link = it->second;
  JSStringRef text = JSValueToStringCopy(js, args[0], nullptr);
  if (!text) return JSValueMakeBoolean(js, false);
  auto too_long = [js] {
    JSStringRef word = JSStringCreateWithUTF8CString(std::string(kCallTooLong).c_str());
    JSValueRef value = JSValueMakeString(js, word);
    JSStringRelease(word);
    return value;
  };
  // Its UTF-8 form is at least as long as its UTF-16 one: a call longer than the bound in UTF-16
  // is refused before it is converted.
  if (JSStringGetLength(text) > kLongestCall) {
    JSStringRelease(text);
    return too_long();
  }
  const size_t most = JSStringGetMaximumUTF8CStringSize(text);
  const size_t start = link.calls.size();
  // Room for the length and the largest possible UTF-8 form, converted in place and cut to its
  // real size below.
  link.calls.resize(start + 4 + most);
  const size_t written = JSStringGetUTF8CString(text, link.calls.data() + start + 4, most);
  JSStringRelease(text);
  const size_t length = written > 0 ? written - 1 : 0;  // without its NUL
  link.calls.resize(start + 4 + length);
  if (length > kLongestCall) {
    // Drops only this record; earlier calls still waiting stay intact.
    link.calls.resize(start);
    return too_long();
  }
  // Low byte first: a length of 300 is written as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) link.calls[start + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  // A watch means earlier bytes still wait; it will send this record after them.
  if (link.calls_watch) return JSValueMakeBoolean(js, true);
  if (!write_calls(link)) return JSValueMakeBoolean(js, false);
  if (!link.calls.empty())
    link.calls_watch = g_unix_fd_add(link.fd, G_IO_OUT, on_calls_writable, GSIZE_TO_POINTER(offer->page_id));
  return JSValueMakeBoolean(js, true);
}

}  // namespace velmora::page
