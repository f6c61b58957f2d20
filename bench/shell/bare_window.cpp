// A bare WebKitGTK window: a GTK window of the application's size, a web view loading a small
// page from a custom scheme, and one script message handler with reply answering a JSON text.
// It times itself with the same VELMORA_BENCH modes as the test build of the program (startup |
// roundtrip), prints one "bench-result" line and quits. Its start-up ends at the first message
// its page sends (a version call at document start: the bare window has no interface to load);
// the round trip uses the program's own page script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const auto g_started = std::chrono::steady_clock::now();

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><div id=\"root\">bare</div></body></html>";

// The page's side: a promise-returning invoke over the handler, then the measuring script (its
// round trip kept in step with the program's own in src/shell/shell.cpp).
constexpr const char kInvokeScript[] = R"JS(
var __bareInvoke = (function () {
  var h = window.webkit.messageHandlers.bare;
  var post = h.postMessage.bind(h);
  return function (cmd, args) {
    return post({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  };
})();
)JS";

constexpr const char kBenchScript[] = R"JS(
(function (invoke, done) {
  if (window.top !== window || !invoke) return;
  if (MODE === "startup") {
    invoke("plugin:app|version", {}).then(function () { done({ mode: MODE, first_command: "plugin:app|version" }); });
    return;
  }
  window.addEventListener("load", async function () {
    // The page settles first (the interface's start-up work and its warm-up once idle): what is timed
    // is the command bridge, not the start.
    await new Promise(function (r) { setTimeout(r, 3000); });
    var means = [], total = 0;
    for (var b = 0; b <= BLOCKS; b++) {
      var t0 = performance.now();
      for (var i = 0; i < PER; i++) {
        var version = await invoke("plugin:app|version", {});
        if (typeof version !== "string" || version === "") return done({ mode: MODE, error: "no version in the answer" });
      }
      var dt = performance.now() - t0;
      if (b > 0) { means.push(dt * 1000 / PER); total += dt; }
    }
    means.sort(function (x, y) { return x - y; });
    done({ mode: MODE, median_us: means[means.length >> 1], mean_us: total * 1000 / (BLOCKS * PER) });
  });
})(__bareInvoke, function (result) {
  window.webkit.messageHandlers.bare.postMessage({ cmd: "__bench__", args: JSON.stringify(result) });
});
)JS";

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  const std::string cmd = string_property(message, "cmd");
  const std::string args = string_property(message, "args");
  JSCContext* context = jsc_value_get_context(message);
  if (cmd == "__bench__") {
    const double since_start =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_started).count();
    std::printf("bench-result %s since_start_ms=%.3f\n", args.c_str(), since_start);
    std::fflush(stdout);
    // In composer mode the window stays up after its first answer, for its idle memory.
    const char* mode = std::getenv("VELMORA_BENCH");
    if (!mode || std::strcmp(mode, "composer") != 0) gtk_main_quit();
  }
  JSCValue* value = jsc_value_new_string(context, "{\"ok\":true,\"value\":\"0.28.1\"}");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* mode = std::getenv("VELMORA_BENCH");

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_scheme_request, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  std::string source = kInvokeScript;
  // Its composer mode is its start-up: the bare window's first answer.
  if (mode && (std::strcmp(mode, "startup") == 0 || std::strcmp(mode, "roundtrip") == 0 || std::strcmp(mode, "composer") == 0))
    source += std::string("var MODE = \"") + (std::strcmp(mode, "composer") == 0 ? "startup" : mode) +
              "\", BLOCKS = 20, PER = 200;" + kBenchScript;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // Drawn the way the program draws (no GPU compositing), so that only the message path differs.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_main();
  return 0;
}
