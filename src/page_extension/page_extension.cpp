// The program's extension inside WebKit's web process: the page channel. For each document of
// the application's origin in the main frame, it makes a local socket pair, hands one end to the
// program (a user message with the descriptor) and offers the page's bridge, once, a function
// that takes the reader of the other end. Whatever the program writes (channel messages and
// large replies, framed as records the bridge parses) is read here on the web process's main
// loop, everything readable at once, straight into one Uint8Array handed to the bridge. A new document closes the old one's socket; sub-frames, other script worlds and
// other origins are offered nothing.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "page_rules.hpp"

namespace {

using namespace velmora::page;

// Each read takes what the socket holds, up to this much.
constexpr size_t kFirstRead = 256 * 1024;
constexpr size_t kMostPerDelivery = 8u << 20;

struct PageLink {
  uint64_t document = 0;  // which document's function may take the reader
  int fd = -1;
  guint watch = 0;
  JSCValue* reader = nullptr;
};

std::string g_origin;
uint64_t g_next_document = 1;
std::map<guint64, PageLink> g_links;

void close_link(PageLink& link) {
  if (link.watch) g_source_remove(link.watch);
  link.watch = 0;
  if (link.fd >= 0) ::close(link.fd);
  link.fd = -1;
  if (link.reader) g_object_unref(link.reader);
  link.reader = nullptr;
}

// An exception the page's reader threw is logged and dropped.
void report_exception(JSCContext* context) {
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("the page's channel reader failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  auto it = g_links.find(page_id);
  if (it == g_links.end() || it->second.fd != fd || !it->second.reader) return G_SOURCE_REMOVE;
  PageLink& link = it->second;
  // The reader may replace this document (a navigation from its callbacks): keep it alive.
  JSCValue* reader = JSC_VALUE(g_object_ref(link.reader));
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
  if (size > 0) {
    // The array and how much of it was filled.
    JSCValue* result = jsc_value_function_call(reader, JSC_TYPE_VALUE, array, G_TYPE_UINT, static_cast<guint>(size), G_TYPE_NONE);
    if (result) g_object_unref(result);
    report_exception(context);
  }
  g_object_unref(array);
  if (ended) {
    // The program closed the channel: the reader hears null once.
    auto again = g_links.find(page_id);
    if (again != g_links.end() && again->second.fd == fd) {
      again->second.watch = 0;
      close_link(again->second);
    }
    JSCValue* null = jsc_value_new_null(context);
    JSCValue* result = jsc_value_function_call(reader, JSC_TYPE_VALUE, null, G_TYPE_NONE);
    if (result) g_object_unref(result);
    report_exception(context);
    g_object_unref(null);
  }
  g_object_unref(reader);
  return ended ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

struct Offer {
  guint64 page_id;
  uint64_t document;
};

// The bridge's one call: takes the function that receives the channel's bytes. Refused for a
// second reader, or for a document that is no longer the page's.
gboolean take_channel(JSCValue* reader, gpointer data) {
  const auto* offer = static_cast<Offer*>(data);
  auto it = g_links.find(offer->page_id);
  if (it == g_links.end() || it->second.document != offer->document || it->second.reader || it->second.fd < 0 ||
      !jsc_value_is_function(reader))
    return FALSE;
  it->second.reader = JSC_VALUE(g_object_ref(reader));
  it->second.watch = g_unix_fd_add(it->second.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable,
                                   GSIZE_TO_POINTER(offer->page_id));
  return TRUE;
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
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ::shutdown(fds[0], SHUT_WR);
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // owns fds[1] from here
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(std::string(kChannelMessage).c_str(), g_variant_new_handle(0), list);
  g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  link.fd = fds[0];
  link.document = g_next_document++;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* offer = new Offer{page_id, link.document};
  JSCValue* take = jsc_value_new_function(
      context, nullptr, G_CALLBACK(take_channel), offer, [](gpointer p) { delete static_cast<Offer*>(p); },
      G_TYPE_BOOLEAN, 1, JSC_TYPE_VALUE);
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
