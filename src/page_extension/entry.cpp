// The program's extension inside WebKit's web process: the page channel. For each document of
// the application's origin in the main frame, it makes two local socket pairs, hands one end of
// each to the program (a user message with the descriptors) and offers the page's bridge, once,
// a function that takes the readers of the other ends and gives back the function through which
// the bridge writes its calls on the channel (to the program's main loop, call_writer.cpp). What
// the program writes is read here:
// - the channel: records (a call's channel messages) read by a thread of their own, which decodes
//   chunk text into UTF-16; the main loop hands the page the records as bytes and the texts as
//   ready strings, parsed by the bridge. While the socket is quiet the main loop reads it itself
//   (what comes first after a pause: short reads, handed to the page in the same turn)
//   (channel_reader.cpp, record_parser.cpp);
// - the replies (on the main loop): each large reply read whole into one buffer of its length,
//   parsed here as JSON and handed over as the value (its text never becomes a script string or
//   passes a decoder) (reply_reader.cpp, reply_framing.cpp, string_making.cpp).
// A new document closes the old one's sockets (page_link.cpp); sub-frames, other script worlds
// and other origins are offered nothing.
// The program names its build in the initialisation data (its page extension's hash); an
// extension of another build offers no channel, only the text that says why (the page then works
// through script messages, and the interface logs the text). Each channel message names the
// extension's build in turn, for the program to check.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <JavaScriptCore/JavaScript.h>

#include "call_writer.hpp"
#include "channel_reader.hpp"
#include "page_link.hpp"
#include "page_rules.hpp"
#include "reply_reader.hpp"
#include "velmora/core/time_slice.hpp"

namespace {

using namespace velmora::page;

// This extension's build (its module's hash), the one the program named, and why the channel is
// refused (empty: it is not).
std::string g_build;
std::string g_program_build;
std::string g_refusal;

// The hash of this module's file, as the program works out its identity (64 hex digits).
std::string own_build() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&own_build), &info) || !info.dli_fname) return {};
  gchar* bytes = nullptr;
  gsize n = 0;
  if (!g_file_get_contents(info.dli_fname, &bytes, &n, nullptr)) return {};
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes), n);
  std::string build = hex ? hex : "";
  g_free(hex);
  g_free(bytes);
  return build;
}

std::string refusal(const std::string& mine, const std::string& program) {
  if (mine.empty()) return "the page extension could not read its own module to tell its build";
  if (program.empty()) return "the program named no build for its page extension (it is of another build)";
  if (mine == program) return {};
  return "the page extension is of another build than the program (" + mine.substr(0, 12) + ", the program's " +
         program.substr(0, 12) + ")";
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
  // The page's readers as the engine's own objects: set on the global for a moment (no page
  // script runs before the bridge's own) and taken from there.
  JSObjectRef objects[2] = {nullptr, nullptr};
  JSCValue* values[2] = {reader, reply_reader};
  JSCValue* global = jsc_context_get_global_object(context);
  const std::string name = std::string(kChannelGlobal) + "Reader";
  JSStringRef key = JSStringCreateWithUTF8CString(name.c_str());
  JSObjectRef js_global = JSContextGetGlobalObject(link.js);
  for (int i = 0; i < 2; ++i) {
    jsc_value_object_set_property(global, name.c_str(), values[i]);
    JSValueRef object = JSObjectGetProperty(link.js, js_global, key, nullptr);
    JSObjectDeleteProperty(link.js, js_global, key, nullptr);
    if (object && JSValueIsObject(link.js, object)) objects[i] = JSValueToObject(link.js, object, nullptr);
  }
  if (!objects[0] || !objects[1]) {
    JSStringRelease(key);
    g_object_unref(global);
    return jsc_value_new_null(context);
  }
  link.reader_object = objects[0];
  link.reply_object = objects[1];
  JSValueProtect(link.js, link.reader_object);
  JSValueProtect(link.js, link.reply_object);
  link.reader = JSC_VALUE(g_object_ref(reader));
  link.reply_reader = JSC_VALUE(g_object_ref(reply_reader));
  auto channel = std::make_shared<ChannelReader>();
  channel->fd = link.fd;
  channel->page_id = offer->page_id;
  link.channel_reader = channel;
  channel->thread = std::thread([r = channel.get()] { r->run(); });
  auto replies = std::make_shared<ReplyReader>();
  replies->fd = link.replies_fd;
  replies->page_id = offer->page_id;
  link.reply_thread = replies;
  replies->thread = std::thread([r = replies.get()] { r->run(); });
  // The sending function as the engine's object, handed back through the global as the readers came.
  static JSClassRef sender_class = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "VelmoraPageChannelSend";
    definition.callAsFunction = send_call;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Offer*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  JSObjectRef sender = JSObjectMake(link.js, sender_class, new Offer(*offer));
  JSObjectSetProperty(link.js, js_global, key, sender, kJSPropertyAttributeNone, nullptr);
  JSCValue* send = jsc_value_object_get_property(global, name.c_str());
  JSObjectDeleteProperty(link.js, js_global, key, nullptr);
  JSStringRelease(key);
  g_object_unref(global);
  return send;
}

// One socket pair: [0] read here (non-blocking), [1] the program's.
bool socket_pair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

#ifdef VELMORA_TEST_HOOKS
// Test build, under a timing bench (VELMORA_BENCH set): the page's own clock counts whole
// milliseconds in this engine, too coarse for a stream's first chunk; `__velmoraClock()` gives
// the system's monotonic clock in milliseconds to the microsecond.
double bench_clock(gpointer) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void add_bench_clock(JSCContext* context, JSCValue* global) {
  const char* bench = std::getenv("VELMORA_BENCH");
  if (!bench || !*bench) return;
  JSCValue* clock = jsc_value_new_function(context, nullptr, G_CALLBACK(bench_clock), nullptr, nullptr, G_TYPE_DOUBLE, 0);
  jsc_value_object_set_property(global, "__velmoraClock", clock);
  g_object_unref(clock);
}
#endif

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  PageLink& link = g_links[page_id];
  // A new document: the old one's channel ends here.
  close_link(link);
  link.document = 0;
  const char* uri = webkit_frame_get_uri(frame);
  if (!may_open_channel(true, world == webkit_script_world_get_default(), uri ? uri : "", g_origin)) return;
  if (!g_refusal.empty()) {
    // No channel: the bridge takes the text instead of the function.
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* why = jsc_value_new_string(context, g_refusal.c_str());
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, std::string(kChannelGlobal).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                          why);
    g_object_unref(global);
    g_object_unref(why);
    g_object_unref(context);
    return;
  }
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
  std::string said = g_build;
#ifdef VELMORA_TEST_HOOKS
  // The test build may name another build here (the program's refusal is tested).
  if (const char* other = std::getenv("VELMORA_TEST_PAGE_BUILD_SAID"); other && *other) said = other;
#endif
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(std::string(kChannelMessage).c_str(),
                                                                    g_variant_new("(hhs)", 0, 1, said.c_str()), list);
  g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  link.fd = channel[0];
  link.replies_fd = replies[0];
  link.document = g_next_document++;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  link.js = JSGlobalContextRetain(webkit_frame_get_javascript_context_for_script_world(frame, world));
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto* offer = new Offer{page_id, link.document};
  JSCValue* take = jsc_value_new_function(
      context, nullptr, G_CALLBACK(take_channel), offer, [](gpointer p) { delete static_cast<Offer*>(p); },
      JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so the bridge removes it before any page script runs.
  jsc_value_object_define_property_data(global, std::string(kChannelGlobal).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        take);
#ifdef VELMORA_TEST_HOOKS
  add_bench_clock(context, global);
#endif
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
  // The channel's texts and the replies' buffers are megabytes each, made and freed on the reader
  // threads. Left to itself the C library raises its threshold for mapping large blocks to the
  // largest block freed so far, so the next ones of that size come from the threads' heaps and
  // stay there once freed; a fixed threshold gives them back to the system as soon as they are.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The web process's main thread, which hands the page what the channel brings, and the
  // threads started from here (the sockets' readers) run as soon as they are woken.
  velmora::core::request_short_time_slice();
  // The program passes the application's origin and its build.
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) {
    const char* origin = nullptr;
    const char* build = nullptr;
    g_variant_get(data, "(&s&s)", &origin, &build);
    g_origin = origin;
    g_program_build = build;
  }
  g_build = own_build();
  g_refusal = refusal(g_build, g_program_build);
  if (!g_refusal.empty()) g_warning("%s: the page gets no channel", g_refusal.c_str());
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
