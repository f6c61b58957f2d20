/*
 * Holds the table of page links and tears links down. end_link has close_link release what a link
 * holds, then passes null to the page's reader through call_reader. The emptied entry stays in
 * g_links.
 */
#include "page_link.hpp"

#include <unistd.h>

#include "channel_reader.hpp"
#include "reply_reader.hpp"

namespace velmora::page {

std::string g_origin;
uint64_t g_next_document = 1;
std::map<guint64, PageLink> g_links;

void close_link(PageLink& link) {
  link.calls.clear();
  // Both readers stop before the sockets close, because a closed descriptor's number can be reused
  // at once.
  stop_replies(link);
  stop_reader(link);
  for (guint* w : {&link.calls_watch}) {
    if (*w) g_source_remove(*w);
    *w = 0;
  }
  // The -1 makes a second close skip descriptors already closed.
  for (int* fd : {&link.fd, &link.replies_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (JSCValue** r : {&link.reader, &link.reply_reader}) {
    if (*r) g_object_unref(*r);
    *r = nullptr;
  }
}

void call_reader(JSCValue* reader, JSCValue* first, guint length, JSCValue* second) {
  JSCContext* context = jsc_value_get_context(reader);
  // `second` wins over `length`; a zero `length` is left out, so the page gets one argument.
  JSCValue* result = second ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second, G_TYPE_NONE)
                     : length ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_UINT, length, G_TYPE_NONE)
                              : jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_NONE);
  if (result) g_object_unref(result);
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("the page's channel reader failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
}

void end_link(guint64 page_id) {
  auto it = g_links.find(page_id);
  if (it == g_links.end()) return;
  // This extra reference keeps the function alive after close_link drops the link's own; a
  // repeated call finds null and returns.
  JSCValue* reader = it->second.reader ? JSC_VALUE(g_object_ref(it->second.reader)) : nullptr;
  close_link(it->second);
  if (!reader) return;
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(reader));
  call_reader(reader, null, 0);
  g_object_unref(null);
  g_object_unref(reader);
}

}  // namespace velmora::page
