// The program's extension inside WebKit's web process: the page channel. For each document of
// the application's origin in the main frame, it makes two local socket pairs, hands one end of
// each to the program (a user message with the descriptors) and offers the page's bridge, once,
// a function that takes the readers of the other ends and gives back the function through which
// the bridge writes its calls on the channel (to the program's main loop). What the program
// writes is read on the web process's main loop:
// - the channel: records (a call's channel messages) read straight into a Uint8Array of the
//   page, everything the socket holds at once, parsed by the bridge;
// - the replies: each large reply read whole into one buffer of its length, parsed here as JSON
//   and handed over as the value (its text never becomes a script string or passes a decoder).
// A new document closes the old one's sockets; sub-frames, other script worlds and other origins
// are offered nothing.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "page_rules.hpp"

namespace {

using namespace velmora::page;

// Each read of the channel takes what the socket holds, up to this much.
constexpr size_t kFirstRead = 256 * 1024;
constexpr size_t kMostPerDelivery = 8u << 20;

// One reply being read: its record's head, then its text.
struct ReplyRead {
  char head[kRecordHead];
  size_t head_length = 0;
  char* text = nullptr;
  size_t length = 0, got = 0;
};

struct PageLink {
  uint64_t document = 0;  // which document's function may take the readers
  int fd = -1, replies_fd = -1;
  guint watch = 0, replies_watch = 0;
  JSCValue* reader = nullptr;
  JSCValue* reply_reader = nullptr;
  ReplyRead reply;
  // The bridge's calls not yet taken by the socket, and the watch that writes them once it can.
  std::string calls;
  guint calls_watch = 0;
};

struct Offer {
  guint64 page_id;
  uint64_t document;
};

std::string g_origin;
uint64_t g_next_document = 1;
std::map<guint64, PageLink> g_links;

void close_link(PageLink& link) {
  link.calls.clear();
  for (guint* w : {&link.watch, &link.replies_watch, &link.calls_watch}) {
    if (*w) g_source_remove(*w);
    *w = 0;
  }
  for (int* fd : {&link.fd, &link.replies_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (JSCValue** r : {&link.reader, &link.reply_reader}) {
    if (*r) g_object_unref(*r);
    *r = nullptr;
  }
  g_free(link.reply.text);
  link.reply = ReplyRead{};
}

// Calls the page's `reader` with `first` (and `length` when not 0); an exception it throws is
// logged and dropped.
void call_reader(JSCValue* reader, JSCValue* first, guint length, JSCValue* second = nullptr) {
  JSCContext* context = jsc_value_get_context(reader);
  JSCValue* result = second ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second, G_TYPE_NONE)
                     : length ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_UINT, length, G_TYPE_NONE)
                              : jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_NONE);
  if (result) g_object_unref(result);
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("the page's channel reader failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
}

// The program closed the channel (or broke it): both readers go, the channel's reader hears null once.
void end_link(guint64 page_id) {
  auto it = g_links.find(page_id);
  if (it == g_links.end()) return;
  JSCValue* reader = it->second.reader ? JSC_VALUE(g_object_ref(it->second.reader)) : nullptr;
  close_link(it->second);
  if (!reader) return;
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(reader));
  call_reader(reader, null, 0);
  g_object_unref(null);
  g_object_unref(reader);
}

gboolean on_channel_readable(gint fd, GIOCondition, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  auto it = g_links.find(page_id);
  if (it == g_links.end() || it->second.fd != fd || !it->second.reader) return G_SOURCE_REMOVE;
  // The reader may replace this document (a navigation from its callbacks): keep it alive.
  JSCValue* reader = JSC_VALUE(g_object_ref(it->second.reader));
  JSCContext* context = jsc_value_get_context(reader);
  // Everything the socket holds, read straight into a new Uint8Array of the page (the web
  // process cannot wrap memory of its own as an ArrayBuffer).
  int queued = 0;
  size_t want = kFirstRead;
  if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) want = std::min(static_cast<size_t>(queued), kMostPerDelivery);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, want);
  gsize capacity = 0;
  auto* bytes = static_cast<char*>(jsc_value_typed_array_get_data(array, &capacity));
  size_t size = 0;
  bool ended = false;
  while (bytes && size < capacity) {
    const ssize_t n = ::read(fd, bytes + size, capacity - size);
    if (n > 0) {
      size += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // The array and how much of it was filled.
  if (size > 0) call_reader(reader, array, static_cast<guint>(size));
  g_object_unref(array);
  g_object_unref(reader);
  if (!ended) return G_SOURCE_CONTINUE;
  it = g_links.find(page_id);
  if (it != g_links.end() && it->second.fd == fd) {
    it->second.watch = 0;
    end_link(page_id);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_replies_readable(gint fd, GIOCondition, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  auto it = g_links.find(page_id);
  if (it == g_links.end() || it->second.replies_fd != fd || !it->second.reply_reader) return G_SOURCE_REMOVE;
  ReplyRead& r = it->second.reply;
  for (;;) {
    if (r.head_length == kRecordHead && r.got == r.length) {
      // A whole reply (below).
    } else {
      ssize_t n;
      if (r.head_length < kRecordHead)
        n = ::read(fd, r.head + r.head_length, kRecordHead - r.head_length);
      else  // straight into the reply's own buffer
        n = ::read(fd, r.text + r.got, r.length - r.got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n <= 0) {
        it->second.replies_watch = 0;
        end_link(page_id);
        return G_SOURCE_REMOVE;
      }
      if (r.head_length < kRecordHead) {
        r.head_length += static_cast<size_t>(n);
        if (r.head_length < kRecordHead) continue;
        r.length = 0;
        for (int i = 0; i < 4; ++i) r.length |= static_cast<size_t>(static_cast<unsigned char>(r.head[1 + i])) << (8 * i);
        r.text = static_cast<char*>(g_try_malloc(r.length + 1));
        if (!r.text) {
          it->second.replies_watch = 0;
          end_link(page_id);
          return G_SOURCE_REMOVE;
        }
      } else {
        r.got += static_cast<size_t>(n);
      }
      continue;
    }
    // A whole reply: parsed here, handed to the reader with its token.
    r.text[r.length] = '\0';
    JSCValue* reader = JSC_VALUE(g_object_ref(it->second.reply_reader));
    JSCContext* context = jsc_value_get_context(reader);
    GBytes* token_bytes = g_bytes_new(r.head + 5, kTokenLength);
    JSCValue* token = jsc_value_new_string_from_bytes(context, token_bytes);
    g_bytes_unref(token_bytes);
    JSCValue* value = jsc_value_new_from_json(context, r.text);
    if (!value) {
      jsc_context_clear_exception(context);
      value = jsc_value_new_null(context);
    }
    g_free(r.text);
    r = ReplyRead{};
    call_reader(reader, token, 0, value);
    g_object_unref(value);
    g_object_unref(token);
    g_object_unref(reader);
    it = g_links.find(page_id);
    if (it == g_links.end() || it->second.replies_fd != fd) return G_SOURCE_REMOVE;
  }
}

// Writes what the socket takes of the bridge's calls; false once the program's end is gone.
bool write_calls(PageLink& link) {
  while (!link.calls.empty()) {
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

gboolean on_calls_writable(gint fd, GIOCondition, gpointer data) {
  auto it = g_links.find(GPOINTER_TO_SIZE(data));
  if (it == g_links.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
  write_calls(it->second);
  if (!it->second.calls.empty()) return G_SOURCE_CONTINUE;
  it->second.calls_watch = 0;
  return G_SOURCE_REMOVE;
}

// The bridge's way to the program: one call's JSON text, framed with its length (4 bytes, little
// endian). Written at once when the socket takes it, else as soon as it can. False when the
// channel is gone or the document is not the page's any more.
gboolean send_call(const char* text, gpointer data) {
  const auto* offer = static_cast<Offer*>(data);
  auto it = g_links.find(offer->page_id);
  if (!text || it == g_links.end() || it->second.document != offer->document || it->second.fd < 0) return FALSE;
  PageLink& link = it->second;
  const size_t length = std::strlen(text);
  if (length > UINT32_MAX) return FALSE;
  for (int i = 0; i < 4; ++i) link.calls += static_cast<char>((length >> (8 * i)) & 0xff);
  link.calls.append(text, length);
  if (link.calls_watch) return TRUE;
  if (!write_calls(link)) return FALSE;
  if (!link.calls.empty())
    link.calls_watch = g_unix_fd_add(link.fd, G_IO_OUT, on_calls_writable, GSIZE_TO_POINTER(offer->page_id));
  return TRUE;
}

// The bridge's one call: takes the functions that receive the channel's bytes and the replies,
// and answers the function that sends its calls. Refused (null) for a second call, or for a
// document that is no longer the page's.
JSCValue* take_channel(JSCValue* reader, JSCValue* reply_reader, gpointer data) {
  const auto* offer = static_cast<Offer*>(data);
  JSCContext* context = jsc_value_get_context(reader);
  auto it = g_links.find(offer->page_id);
  if (it == g_links.end() || it->second.document != offer->document || it->second.reader || it->second.fd < 0 ||
      !jsc_value_is_function(reader) || !jsc_value_is_function(reply_reader))
    return jsc_value_new_null(context);
  PageLink& link = it->second;
  link.reader = JSC_VALUE(g_object_ref(reader));
  link.reply_reader = JSC_VALUE(g_object_ref(reply_reader));
  const auto events = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  link.watch = g_unix_fd_add(link.fd, events, on_channel_readable, GSIZE_TO_POINTER(offer->page_id));
  link.replies_watch = g_unix_fd_add(link.replies_fd, events, on_replies_readable, GSIZE_TO_POINTER(offer->page_id));
  return jsc_value_new_function(
      context, nullptr, G_CALLBACK(send_call), new Offer(*offer), [](gpointer p) { delete static_cast<Offer*>(p); },
      G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
}

// One socket pair: [0] read here (non-blocking), [1] the program's.
bool socket_pair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  PageLink& link = g_links[page_id];
  // A new document: the old one's channel ends here.
  close_link(link);
  link.document = 0;
  const char* uri = webkit_frame_get_uri(frame);
  if (!may_open_channel(true, world == webkit_script_world_get_default(), uri ? uri : "", g_origin)) return;
  int channel[2], replies[2];
  if (!socket_pair(channel)) return;
  if (!socket_pair(replies)) {
    ::close(channel[0]);
    ::close(channel[1]);
    return;
  }
  // The replies' socket carries nothing the other way.
  ::shutdown(replies[0], SHUT_WR);
  const int theirs[2] = {channel[1], replies[1]};
  GUnixFDList* list = g_unix_fd_list_new_from_array(theirs, 2);  // owns them from here
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(std::string(kChannelMessage).c_str(), g_variant_new("(hh)", 0, 1), list);
  g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  link.fd = channel[0];
  link.replies_fd = replies[0];
  link.document = g_next_document++;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* offer = new Offer{page_id, link.document};
  JSCValue* take = jsc_value_new_function(
      context, nullptr, G_CALLBACK(take_channel), offer, [](gpointer p) { delete static_cast<Offer*>(p); },
      JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so the bridge removes it before any page script runs.
  jsc_value_object_define_property_data(global, std::string(kChannelGlobal).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        take);
  g_object_unref(global);
  g_object_unref(take);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer id, GObject*) {
        auto it = g_links.find(GPOINTER_TO_SIZE(id));
        if (it == g_links.end()) return;
        close_link(it->second);
        g_links.erase(it);
      },
      GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  // The program passes the application's origin.
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(data, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
