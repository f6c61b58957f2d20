// The embedded interface files on the custom scheme, for the main window's web view only.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

#include "shell/shell_internal.hpp"

namespace velmora::shell {

using namespace bridge;

namespace {

// Answers one request from the embedded files. The owner pointer is the ShellState given at
// registration. Each request is finished once: by the error, by the test build's timer, or by the
// last lines.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != s.web_view) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the application's window");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto resp = serve_embedded(*s.files, path ? path : "/", s.config.csp.empty() ? std::nullopt : std::optional(s.config.csp),
                             config::kOrigin, nullptr);
  // The bytes borrow the string's storage instead of copying it, so the string lives on the heap
  // and the free function deletes it when the last reference to the bytes goes.
  auto* body = new std::string(std::move(resp.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) {
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  // The response takes over the headers object, so it is not released here, unlike the response,
  // stream and bytes.
  webkit_uri_scheme_response_set_http_headers(response, headers);
#ifdef VELMORA_TEST_HOOKS
  // Test build: VELMORA_TEST_HOLD_SCRIPT_MS holds the start-up script back that long, so that an
  // end-to-end run can use the page's first screen before the interface has taken it over.
  const std::string_view p(path ? path : "");
  if (const char* hold = std::getenv("VELMORA_TEST_HOLD_SCRIPT_MS");
      hold && p.starts_with("/assets/index-") && p.ends_with(".js")) {
    struct Held {
      WebKitURISchemeRequest* request;
      WebKitURISchemeResponse* response;
    };
    // Finishing happens after this handler has returned, so the request needs a reference of its
    // own. The response's creation reference moves into Held, which is why this path leaves before
    // the unref below.
    auto* held = new Held{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), response};
    // A value of 250 waits 250 ms; text that is not a number parses as 0 and does not wait.
    g_timeout_add(static_cast<guint>(std::strtoul(hold, nullptr, 10)), [](gpointer data) -> gboolean {
      auto* h = static_cast<Held*>(data);
      webkit_uri_scheme_request_finish_with_response(h->request, h->response);
      g_object_unref(h->response);
      g_object_unref(h->request);
      delete h;
      return G_SOURCE_REMOVE;
    }, held);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
#endif
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The null last argument means nobody is told when the context drops the handler, so s is only
// borrowed and must outlive ctx.
void register_scheme(ShellState& s, WebKitWebContext* ctx) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(config::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(config::kScheme).c_str());
  webkit_web_context_register_uri_scheme(ctx, std::string(config::kScheme).c_str(), on_scheme_request, &s, nullptr);
}

}  // namespace velmora::shell
