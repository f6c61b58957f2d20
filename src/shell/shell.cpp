/*
 * Runs the application's window: a GTK main loop with one WebKit view, whose page sends commands
 * and gets replies, events and channel messages back. Builder::run fills a single ShellState,
 * reached through g_shell, and starts the loop; an idle callback then creates the window and calls
 * the setup hook. A script message is checked, decoded and queued, and drain_requests passes it to
 * the built-ins or the dispatcher. Channel messages go through the main-thread queue. A page
 * generation number, raised on each new document, lets channel messages of an old page be dropped.
 */
#include "shell/shell.hpp"

#include <sys/random.h>

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_chooser.hpp"
#include "shell/builtins.hpp"
#include "shell/downloads.hpp"
#include "shell/shell_internal.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/json_dump.hpp"

namespace velmora::shell {

using namespace bridge;
namespace file_chooser = platform::file_chooser;

extern const char kBridgeScript[];

namespace {

// Set once by Builder::run before GTK starts and never reset or deleted, so main-loop callbacks
// use it without a null check.
ShellState* g_shell = nullptr;

// ---- Main-thread queue: work posted from any thread runs on the main loop in post order.

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  // True from the post that schedules a drain until that drain finds the queue empty. Both changes
  // happen under the mutex, so no job can slip in between the empty check and the reset and be
  // left waiting.
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue* q = new MainQueue();
  return *q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // The mutex is released here, so the job may call post_main itself: scheduled is still true,
    // the new job is only appended, and this loop picks it up.
    job();
  }
}

void post_main(std::function<void()> job) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.jobs.push_back(std::move(job));
  if (!q.scheduled) {
    q.scheduled = true;
    g_main_context_invoke(nullptr, drain_main_queue, nullptr);
  }
}

// Works on UTF-8 bytes. U+2028 and U+2029 are e2 80 a8 and e2 80 a9, so a text without the pair e2
// 80 is returned unchanged after one search.
std::string script_safe(std::string s) {
  // JSON text is a valid script expression; escape the two line separators older engines refuse.
  if (s.find("\xe2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (s.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The dump keeps non-ASCII characters as they are, which is why script_safe must follow. Invalid
// UTF-8, such as a dropped file name in another encoding, is replaced instead of making dump
// throw.
template <class J>
std::string json_for_script(const J& value) {
  return script_safe(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

// ---- Page callbacks

void ShellState::run_page_callback(uint64_t callback_id, const Json& payload) {
  run_page_callback_text(callback_id, json_for_script(payload));
}

// The payload is pasted into the script as source text, so it must already be a complete, escaped
// expression. For callback 7 and payload null the call reads __run(7,null). On a page without the
// bridge object the && makes the script do nothing.
void ShellState::run_page_callback_text(uint64_t callback_id, const std::string& payload_json) {
  if (!web_view) return;
  std::string script = "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.__run(" +
                       std::to_string(callback_id) + "," + payload_json + ")";
  webkit_web_view_evaluate_javascript(web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Each matching listener gets its own id in the message. Evaluation is asynchronous, so no page
// code can change the listeners while the loop runs.
void ShellState::emit_event(const std::string& event, const Json& payload) {
  for (const auto& [id, l] : listeners) {
    if (l.event == event) run_page_callback(l.handler, Json{{"event", event}, {"id", id}, {"payload", payload}});
  }
}

// ---- Channels

class PageChannelSink : public ChannelSink {
 public:
  // One sink serves one command. It keeps the page generation of that moment and numbers the
  // messages of each channel from 0.
  explicit PageChannelSink(uint64_t generation) : generation_(generation) {}

  std::expected<void, std::string> deliver(uint64_t channel_id, const nlohmann::ordered_json& message) override {
    // Tells the sender that its page is gone. The check is repeated on the main loop, because a
    // new document may commit after the message was posted.
    if (!g_shell || g_shell->page_generation.load() != generation_)
      return std::unexpected(std::string("the page that owned this channel is gone"));
    uint64_t index;
    {
      std::lock_guard lock(mutex_);
      // An unseen channel starts at 0. The lock covers only the count, not the slower serialising.
      index = next_index_[channel_id]++;
    }
    // Serialised here, on the sender's thread, so the main loop only hands text to the page.
    std::string payload = "{\"index\":" + std::to_string(index) + ",\"message\":";
    core::append_for_script(payload, message);
    payload += '}';
    const uint64_t gen = generation_;
    post_main([channel_id, payload = std::move(payload), gen] {
      if (!g_shell || g_shell->page_generation.load() != gen) return;
      g_shell->run_page_callback_text(channel_id, payload);
    });
    return {};
  }

  // After the call replied: one end mark per channel it used.
  void close_all() {
    // The next index doubles as the message count: after messages 0, 1 and 2 the end mark carries
    // index 3, and a channel that was only touched gets its end mark with index 0.
    std::map<uint64_t, uint64_t> ends;
    {
      std::lock_guard lock(mutex_);
      ends = next_index_;
      closed_ = true;
    }
    const uint64_t gen = generation_;
    for (auto [channel_id, index] : ends) {
      post_main([channel_id, index, gen] {
        if (!g_shell || g_shell->page_generation.load() != gen) return;
        g_shell->run_page_callback(channel_id, Json{{"index", index}, {"end", true}});
      });
    }
  }

  // A channel is known once its argument is decoded, even before its first message.
  void touch(uint64_t channel_id) {
    std::lock_guard lock(mutex_);
    next_index_.try_emplace(channel_id, 0);
  }

 private:
  uint64_t generation_;
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> next_index_;
  bool closed_ = false;
};

// ---- Command transport

namespace {

// Takes over one reference each to reply and context, the ones on_script_message took, so it must
// run exactly once per request. A failed command is still a normal reply to WebKit: the page gets
// a JSON string with ok false and the error.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const CommandResult& result) {
  std::string text = result ? "{\"ok\":true,\"value\":" + result_text(*result) + "}"
                            : Json{{"ok", false}, {"error", result.error()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void drain_requests();

// Handles one request taken from the queue. Built-ins are answered before returning; other
// commands are answered through the dispatcher's callback, or here when dispatch reports them as
// not handled.
void handle_request(PendingRequest req) {
  auto& s = *g_shell;
  if (req.command.starts_with("plugin:")) {
    auto result = handle_builtin(s, req.command, req.args);
    send_reply(req.reply, req.context, result);
    return;
  }
  auto sink = std::make_shared<PageChannelSink>(s.page_generation.load());
  // A command missing from the table gets neither mode and does not hold back the next request.
  const auto* entry = s.command_table_view ? s.command_table_view->find(req.command) : nullptr;
  const bool is_sync = entry && entry->mode == CommandMode::Sync;
  // A queued command holds the next request back until its reply, as a sync one does, but the
  // main loop runs meanwhile.
  const bool is_queued = entry && entry->mode == CommandMode::Queued;
  // Channel arguments are registered with the sink so that their end mark follows the reply.
  if (const Json* obj = std::get_if<Json>(&req.args); obj && obj->is_object()) {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      if (it.value().is_string() && it.value().get_ref<const std::string&>().starts_with("__CHANNEL__:")) {
        const auto& text = it.value().get_ref<const std::string&>();
        char* end = nullptr;
        // 12 is the length of the __CHANNEL__: prefix. __CHANNEL__:7 registers channel 7; an empty
        // rest, or one with trailing letters such as 7x, is not registered. Only direct members of
        // the object are looked at, not nested ones.
        unsigned long long id = std::strtoull(text.c_str() + 12, &end, 10);
        if (end && *end == '\0' && end != text.c_str() + 12) sink->touch(id);
      }
    }
  }
  auto* reply = req.reply;
  auto* context = req.context;
  const std::string name = req.command;
  // Set before dispatch, because a queued command could reply from inside dispatch; setting it
  // afterwards would leave it true and stall the queue.
  if (is_sync || is_queued) s.sync_running = true;
  bool handled = s.dispatcher->dispatch(CommandRequest{
      name, std::move(req.args), sink, [reply, context, sink, is_queued](CommandResult r) {
        send_reply(reply, context, r);
        sink->close_all();
        if (is_queued && g_shell) {
          // If the reply came from inside dispatch, the nested drain_requests returns at once and
          // the outer loop goes on with the next request.
          g_shell->sync_running = false;
          drain_requests();
        }
      }});
  // A sync command is finished once dispatch returns. A queued one that was not handled has no
  // reply to wait for, so its flag must be cleared here or no further request would run.
  if (is_sync || (is_queued && !handled)) s.sync_running = false;
  if (!handled) send_reply(reply, context, std::unexpected("Command " + name + " not found"));
}

// Runs requests in arrival order until the queue is empty or a queued command still awaits its
// reply. Other commands do not stop the loop: with async A, queued B and sync C waiting, A and B
// start and C waits for B's reply.
void drain_requests() {
  auto& s = *g_shell;
  // A command that runs the main loop inside itself can bring in new messages; they are only
  // appended then, and the outer loop takes them later, which keeps the order.
  if (s.draining) return;
  s.draining = true;
  while (!s.sync_running && !s.queued.empty()) {
    auto req = std::move(s.queued.front());
    s.queued.pop_front();
    handle_request(std::move(req));
  }
  s.draining = false;
}

}  // namespace

// ---- Test build: timing hooks for bench/shell
//
// VELMORA_BENCH=startup: the program prints the time from its start to the first command the
// interface itself sends (its bundle loaded and running; nothing is added to the page), then
// quits.
// VELMORA_BENCH=roundtrip: after the page has loaded, the version is asked for sequentially in
// blocks; the program prints the median of the block means and the overall mean, then quits.

#ifdef VELMORA_TEST_HOOKS
namespace {

const auto g_started = std::chrono::steady_clock::now();

std::string bench_mode() {
  const char* m = std::getenv("VELMORA_BENCH");
  return m && (std::string_view(m) == "startup" || std::string_view(m) == "roundtrip") ? m : "";
}

// Kept in step with bench/shell/bare_window.cpp, which measures its own handler the same way.
constexpr const char kBenchScript[] = R"JS(
(function (invoke, done) {
  if (window.top !== window || !invoke) return;
  window.addEventListener("load", async function () {
    await new Promise(function (r) { setTimeout(r, 300); });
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
})(window.__VELMORA_INTERNALS__ && window.__VELMORA_INTERNALS__.invoke, function (result) {
  window.webkit.messageHandlers.velmora.postMessage({ cmd: "__bench__", args: JSON.stringify(result), secret: SECRET });
});
)JS";

// Block 0 warms up and is not counted, so 21 blocks run and 20 count, 4000 calls. A block of 200
// calls that takes 10 ms gives 50 microseconds per call. The median is element 10 of the 20 sorted
// means, the upper of the middle two.
void add_bench_script(WebKitUserContentManager* ucm) {
  const std::string mode = bench_mode();
  if (mode != "roundtrip") return;
  std::string source = "var MODE = \"" + mode + "\", BLOCKS = 20, PER = 200, SECRET = \"" + g_shell->bridge_secret +
                       "\";" + kBenchScript;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// Start-up: the interface's first command stops the clock (it still runs) and the program quits.
// Round trip: the page's measuring script reported; print its figures and quit.
bool finish_bench(const PendingRequest& req) {
  const std::string mode = bench_mode();
  if (mode.empty()) return false;
  const double since_start =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_started).count();
  if (mode == "startup") {
    // The flag keeps later commands from being reported again. False is returned even after the
    // report, so the command still reaches the queue; gtk_main_quit takes effect only when control
    // is back in the loop.
    static bool reported = false;
    if (reported) return false;
    reported = true;
    std::printf("bench-result %s since_start_ms=%.3f\n",
                Json{{"mode", mode}, {"first_command", req.command}}.dump().c_str(), since_start);
    std::fflush(stdout);
    gtk_main_quit();
    return false;
  }
  // In round-trip mode the measured commands pass through untouched; only the script's closing
  // message is taken here and answered, so it never reaches the dispatcher.
  if (req.command != "__bench__") return false;
  const Json* args = std::get_if<Json>(&req.args);
  std::printf("bench-result %s since_start_ms=%.3f\n", args ? args->dump().c_str() : "{}", since_start);
  std::fflush(stdout);
  send_reply(req.reply, req.context, Json(nullptr));
  gtk_main_quit();
  return true;
}

// With VELMORA_TEST_COMMAND_LOG naming a file, the name of every command the page sends is
// appended to it, one per line, so end-to-end checks can count native calls.
void log_command_for_tests(const std::string& command) {
  const char* path = std::getenv("VELMORA_TEST_COMMAND_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", command.c_str());
    std::fclose(f);
  }
}

}  // namespace
#endif

namespace {

// The slash is part of the comparison: without it an address whose host merely begins with the
// same text would match. A view without an address does not match.
bool from_embedded_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = std::string(config::kOrigin) + "/";
  return u.starts_with(origin);
}

// Turns a script message into a PendingRequest. The references taken here to the context and the
// reply are released by send_reply, in this function or after the queue. Every path returns TRUE,
// which tells WebKit the reply is taken care of, possibly later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto& s = *g_shell;
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Only the main window's page on the embedded origin may call; the bridge script is injected
  // into the top frame only, and other frames are never loaded.
  bool from_bridge = false;
  if (s.web_view && from_embedded_page(s.web_view) && jsc_value_is_object(message)) {
    JSCValue* secret = jsc_value_object_get_property(message, "secret");
    if (jsc_value_is_string(secret)) {
      char* text = jsc_value_to_string(secret);
      // An empty secret matches nothing: if create_main_window could not get its random bytes,
      // every command is refused.
      from_bridge = !s.bridge_secret.empty() && s.bridge_secret == text;
      g_free(text);
    }
    g_object_unref(secret);
  }
  if (!from_bridge) {
    send_reply(reply, context, std::unexpected(std::string("commands are only accepted from the application's window")));
    return TRUE;
  }
  PendingRequest req{{}, Json::object(), reply, context};
  bool too_deep = false;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  if (jsc_value_is_string(cmd)) {
    char* c = jsc_value_to_string(cmd);
    req.command = c;
    g_free(c);
  }
  g_object_unref(cmd);
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  // A bytes array takes precedence, and args is then not read. [1, -2, 300] becomes 1, 0 and 44,
  // since a value that is not an unsigned integer counts as 0 and larger ones keep their low eight
  // bits.
  if (jsc_value_is_array(bytes)) {
    char* text = jsc_value_to_json(bytes, 0);
    Json arr = core::parse_json_or_discarded<Json>(text ? text : "[]");
    g_free(text);
    Bytes body;
    if (arr.is_array()) {
      body.reserve(arr.size());
      for (const auto& b : arr) body.push_back(static_cast<uint8_t>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
    }
    req.args = std::move(body);
  } else {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_string(args)) {
      char* text = jsc_value_to_string(args);
      // The page's arguments: nesting past the limit is refused before a tree exists (its copies
      // and writers would otherwise recurse as deep as the page likes).
      too_deep = core::json_nests_deeper_than(text);
      Json parsed = too_deep ? Json::object() : core::parse_json_or_discarded<Json>(text);
      g_free(text);
      // Text that does not parse becomes an empty object and the command still runs; only excess
      // depth is answered here with an error.
      req.args = parsed.is_discarded() ? Json::object() : std::move(parsed);
    }
    g_object_unref(args);
  }
  g_object_unref(bytes);
  if (too_deep) {
    send_reply(reply, context, std::unexpected("invalid args for command `" + req.command + "`: " +
                                               std::string(core::kJsonTooDeep)));
    return TRUE;
  }
#ifdef VELMORA_TEST_HOOKS
  if (finish_bench(req)) return TRUE;
  log_command_for_tests(req.command);
#endif
  // Going through the queue even when it is empty keeps one order for all commands and leaves it
  // to drain_requests whether this one may start.
  s.queued.push_back(std::move(req));
  drain_requests();
  return TRUE;
}

// ---- Embedded files on the custom scheme

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto& s = *g_shell;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != s.web_view) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the application's window");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An empty policy in the configuration is passed as no policy at all, and a missing path as the
  // root.
  auto resp = serve_embedded(*s.files, path ? path : "/", s.config.csp.empty() ? std::nullopt : std::optional(s.config.csp),
                             config::kOrigin, nullptr);
  // The bytes point into this string, so it must stay at one address until their last reference is
  // gone; the free function then deletes it.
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
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- Navigation policy

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default handling. This must come first, since the cast
  // below fits only the navigation and new-window types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  const bool ours = uri.starts_with(std::string(config::kOrigin) + "/") || uri == config::kOrigin;
  // A file the page made itself (an export) is a blob of our own origin: let it through, so that
  // it becomes a download (saved by the download handler) instead of being dropped silently.
  const bool own_blob = uri.starts_with("blob:" + std::string(config::kOrigin) + "/");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (ours || own_blob)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the interface (or opening a new window) is refused; web links go to the browser.
  webkit_policy_decision_ignore(decision);
  // A page script that navigates on its own does not open the browser; an action of the user does.
  if (webkit_navigation_action_is_user_gesture(action) && (uri.starts_with("http://") || uri.starts_with("https://"))) {
    open_with_link_service(uri);
  }
  return TRUE;
}

// Returning null creates no window. A web address still goes to the link service, and other
// addresses are dropped.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) open_with_link_service(uri);
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: channels and listeners of the old page are gone.
    g_shell->page_generation.fetch_add(1);
    g_shell->listeners.clear();
  }
}

// ---- Drag and drop

Json paths_json(GtkSelectionData* data) {
  Json paths = Json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    if (char* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// The file names are not known at the first motion: it only asks for them, and the enter event
// follows from on_drag_data_received. Until then further motions just store the position; after it
// each one sends a drag-over.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  auto& d = g_shell->drag;
  d.leave_pending = false;
  if (!d.active) {
    d.active = true;
    d.entered = false;
    d.dropping = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (d.entered) {
    g_shell->emit_event("velmora://drag-over", Json{{"position", position_json(x, y)}});
  }
  d.x = x;
  d.y = y;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean emit_leave_if_still_pending(gpointer) {
  auto& d = g_shell->drag;
  if (d.leave_pending && !d.dropping) {
    d.leave_pending = false;
    d.active = false;
    // The page hears of a leave only if it was told of an enter, which a quick pass without data
    // never caused.
    if (d.entered) g_shell->emit_event("velmora://drag-leave", nullptr);
    d.entered = false;
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  // GTK sends a leave right before a drop: decide once the loop is idle.
  g_shell->drag.leave_pending = true;
  g_idle_add(emit_leave_if_still_pending, nullptr);
  // This signal has no return value to mark it handled, so the emission is stopped by name to keep
  // the web view's own handler from running.
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  auto& d = g_shell->drag;
  // Set before the data is requested: on_drag_data_received tells a drop from a first motion by
  // this flag, and the pending leave check does nothing while it is set.
  d.dropping = true;
  d.x = x;
  d.y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer) {
  auto& d = g_shell->drag;
  Json paths = paths_json(data);
  if (d.dropping) {
    std::vector<std::string> dropped;
    for (const auto& p : paths) dropped.push_back(p.get<std::string>());
    // The program's hook runs before the event, so it has the paths by the time the page learns of
    // the drop.
    if (g_shell->dropped_files) g_shell->dropped_files(dropped);
    g_shell->emit_event("velmora://drag-drop", Json{{"paths", paths}, {"position", position_json(x, y)}});
    gtk_drag_finish(context, TRUE, FALSE, time);
    // Back to the idle state, so the next motion starts a new drag with a fresh request for data.
    d = ShellState::Drag{};
  } else if (d.active && !d.entered) {
    d.entered = true;
    g_shell->emit_event("velmora://drag-enter", Json{{"paths", paths}, {"position", position_json(d.x, d.y)}});
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

// ---- Appearance from the desktop portal

void apply_color_scheme(GVariant* value) {
  guint32 scheme = 0;
  // The older Read wraps the value in one variant more than ReadOne, so recursion peels off layers
  // until the number itself is reached. A value of another type leaves 0, no preference.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    apply_color_scheme(inner);
    g_variant_unref(inner);
    return;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  // 1: prefers dark; 2: prefers light; 0: no preference (light).
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
}

void on_portal_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // With &s the two strings point into params and must not be freed; v gives a new reference,
  // released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) apply_color_scheme(value);
  g_variant_unref(value);
}

// Reads the setting once; ReadOne first, then the older Read of portals that lack it.
GVariant* read_color_scheme(GDBusConnection* bus) {
  // The second method is tried only when the first is unknown; a timeout after 1000 ms or another
  // error ends the search, because these calls block the start of the window. The caller releases
  // the returned reply.
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    if (reply) return reply;
    const bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (!unknown_method) return nullptr;
  }
  return nullptr;
}

// Runs before the main window exists, so the page's first paint already sees the desktop's
// light or dark preference; later changes arrive as SettingChanged.
void watch_appearance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Subscribed before the value is read, so a change between the two is not lost: its signal is
  // delivered later by the main loop.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                     "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting_changed, nullptr, nullptr);
  if (GVariant* reply = read_color_scheme(bus)) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  // The connection lives as long as the process.
}

// ---- Test build: WebKit automation

#ifdef VELMORA_TEST_HOOKS
GtkWidget* automation_create_web_view(WebKitAutomationSession*, gpointer) {
  // The session gets the existing main view instead of a new one, so tests drive the application's
  // real page.
  return GTK_WIDGET(g_shell->web_view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velmora");
  webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor, config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_web_view), nullptr);
}
#endif

// Needs a realised window: one that was never shown may have no GdkWindow yet, and then nothing is
// exported.
void export_parent_window(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gdk)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)));
    file_chooser::set_parent_window(buf);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_WINDOW(gdk)) {
    // The handle arrives through the callback, so the parent may not be set yet when this function
    // returns.
    gdk_wayland_window_export_handle(
        gdk,
        [](GdkWindow*, const char* handle, gpointer) {
          file_chooser::set_parent_window(std::string("wayland:") + handle);
        },
        nullptr, nullptr);
  }
#endif
}

// The page (or an automation session) asked to close the window.
void on_web_view_close(WebKitWebView*, gpointer) { gtk_main_quit(); }

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return FALSE;
}

}  // namespace

// ---- Window creation

std::expected<void, std::string> create_main_window(ShellState& s, bool automation) {
  const config::WindowConfig* wc = nullptr;
  // The loop does not stop at the first match: with several windows marked create the last one
  // wins, and just that one is built. wc points into s.config, which must not change while it is
  // used.
  for (const auto& w : s.config.windows)
    if (w.create) wc = &w;
  if (!wc) return std::unexpected(std::string("no window is configured"));

  // Persistent site data (local storage, IndexedDB) under the application's data folder.
  std::string data_dir, cache_dir;
  if (auto d = s.handle.app_data_dir()) data_dir = (*d / "webview").string();
  if (const char* c = g_get_user_cache_dir()) cache_dir = std::string(c) + "/" + s.handle.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager; the context's creation reference
  // stays with s.web_context.
  g_object_unref(data);
  s.web_context = ctx;

  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(config::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(config::kScheme).c_str());
  webkit_web_context_register_uri_scheme(ctx, std::string(config::kScheme).c_str(), on_scheme_request, nullptr, nullptr);
  install_download_handler(s);

#ifdef VELMORA_TEST_HOOKS
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#else
  (void)automation;
#endif

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmora", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message), nullptr);
  {
    unsigned char rnd[24];
    // 24 random bytes become 48 hexadecimal digits; a byte a7 adds a and then 7. A short or failed
    // read leaves the secret empty, and on_script_message then refuses every command.
    if (::getrandom(rnd, sizeof rnd, 0) == static_cast<ssize_t>(sizeof rnd)) {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char b : rnd) {
        s.bridge_secret += kHex[b >> 4];
        s.bridge_secret += kHex[b & 15];
      }
    }
  }
  std::string bridge_source(kBridgeScript);
  const std::string_view placeholder = "__VELMORA_BRIDGE_SECRET__";
  if (auto at = bridge_source.find(placeholder); at != std::string::npos)
    bridge_source.replace(at, placeholder.size(), s.bridge_secret);
  WebKitUserScript* script = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
#ifdef VELMORA_TEST_HOOKS
  // Added after the bridge script, since it looks up window.__VELMORA_INTERNALS__ as soon as it
  // runs.
  add_bench_script(ucm);
#endif

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, s.test_build ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (s.test_build) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The context, the content manager and the automation flag can be set only at construction, so
  // they are passed as properties here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  if (!view) return std::unexpected(std::string("the web view could not be created"));
  s.web_view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), nullptr);
  if (wc->drag_drop_enabled) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = GTK_WINDOW(window);
  gtk_window_set_title(s.window, wc->title.c_str());
  gtk_window_set_default_size(s.window, static_cast<int>(wc->width), static_cast<int>(wc->height));
  if (wc->min_width && wc->min_height) {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(*wc->min_width);
    geo.min_height = static_cast<int>(*wc->min_height);
    gtk_window_set_geometry_hints(s.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(s.window, wc->resizable);
  gtk_window_set_decorated(s.window, wc->decorations);
  gtk_window_set_deletable(s.window, wc->closable);
  gtk_window_set_keep_above(s.window, wc->always_on_top);
  gtk_window_set_skip_taskbar_hint(s.window, wc->skip_taskbar);
  if (wc->center) gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  // The pixbuf borrows the icon data without copying: 32 by 32 pixels of four bytes, 128 bytes a
  // row, 4096 in all. The data in s.config must therefore be that long and stay in place while the
  // icon is used.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s.config.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_icon(s.window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
  if (wc->maximized) gtk_window_maximize(s.window);
  if (wc->fullscreen) gtk_window_fullscreen(s.window);
  if (wc->visible) gtk_widget_show_all(window);
  // Comes after the window is shown, because the export needs its GdkWindow.
  export_parent_window(window);

  std::string url = std::string(config::kOrigin) + "/" + wc->url;
  // Loaded last, when the policy, load and message handlers are connected, so the first document
  // already raises the page generation.
  webkit_web_view_load_uri(s.web_view, url.c_str());
  return {};
}

void open_with_link_service(const std::string& uri) {
  GError* err = nullptr;
  // A failed launch is not reported to the caller; the error is only freed.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    if (err) g_error_free(err);
  }
}

// ---- Builder

Builder::Builder() : states_(std::make_shared<StateTable>()) {}

Builder& Builder::plugin(Service service) {
  services_.push_back(service);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

Builder& Builder::invoke_handler(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}

Builder& Builder::on_dropped_files(std::function<void(const std::vector<std::string>&)> hook) {
  dropped_files_ = std::move(hook);
  return *this;
}

void Builder::fatal_duplicate_state(const char* type) {
  fail_startup(std::string("state for type '") + type + "' is already being managed");
}

// Ends the process at once, and callers rely on its not returning. _Exit runs no destructors or
// exit handlers and need not flush streams, so stderr is flushed by hand.
void fail_startup(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

// Gives the setup hook access to the ShellState. It lives on the stack of on_loop_ready, so the
// hook must not keep a reference to it.
class RunningApp : public App {
 public:
  explicit RunningApp(ShellState& s) : s_(s) {}
  const AppHandle& handle() const override { return s_.handle; }
  StateTable& states() override { return *s_.states; }

 private:
  ShellState& s_;
};

struct ReadyArgs {
  SetupFn setup;
  bool automation;
};

gboolean on_loop_ready(gpointer data) {
  // Takes over the object allocated in Builder::run; G_SOURCE_REMOVE makes this callback run once,
  // so it is deleted once.
  std::unique_ptr<ReadyArgs> args(static_cast<ReadyArgs*>(data));
  auto& s = *g_shell;
  watch_appearance();
  if (auto r = create_main_window(s, args->automation); !r) fail_startup("Failed to setup app: " + r.error());
  // By now the window exists and its page has been told to load. Commands from the page wait until
  // this callback returns to the loop, unless the hook runs the loop itself.
  if (args->setup) {
    RunningApp app(s);
    if (auto r = args->setup(app); !r)
      fail_startup("Failed to setup app: error encountered during setup hook: " + r.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// Gathers the builder's settings in a ShellState, runs the loop and ends the process; it does not
// return to the caller. The ShellState is never deleted, so pointers to it stay valid until the
// end.
void Builder::run(AppContext context, int argc, char** argv) {
  bool automation = false;
#ifdef VELMORA_TEST_HOOKS
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
#endif
  auto* s = new ShellState();
  g_shell = s;
  s->config = std::move(context.config);
  s->files = context.files;
  s->states = states_;
  s->handle = AppHandle::from_environment(s->config.identifier, s->config.product_name, s->config.version);
  s->services = services_;
  s->dropped_files = dropped_files_;
#ifdef VELMORA_TEST_HOOKS
  s->test_build = true;
#endif
  // The copy must come first, since the next line moves the original into the dispatcher.
  // handle_request looks up command modes in the copy.
  s->command_table_view = std::make_unique<CommandTable>(commands_);
  s->dispatcher = std::make_unique<Dispatcher>(std::move(commands_), &s->handle, s->states.get());

  int gargc = 1;
  // GTK gets a command line with the program name alone, so it does not interpret the program's
  // own options.
  char* gargv0[] = {argv && argc > 0 ? argv[0] : const_cast<char*>("velmora"), nullptr};
  char** gargv = gargv0;
  g_set_prgname("velmora");
  g_set_application_name(s->config.product_name.c_str());
  if (!gtk_init_check(&gargc, &gargv)) fail_startup("error while running Velmora: failed to initialise GTK (no display)");
  Runtime::global().set_main_poster(post_main);

  // Window creation waits until the loop is running; high priority puts it ahead of ordinary idle
  // work.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, new ReadyArgs{setup_, automation}, nullptr);
  gtk_main();

  // The window closed: restart when asked, else end normally.
  if (s->restart_requested) {
    // execv wants a null-terminated array. It starts the running binary again with the original
    // arguments and returns only on failure, hence the fail_startup after it.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    fail_startup("error while running Velmora: restart failed");
  }
  // _Exit need not write out buffered output, so all streams are flushed first. No destructors
  // run, so threads still at work do not lose global objects under them.
  std::fflush(nullptr);
  std::_Exit(s->exit_code);
}

}  // namespace velmora::shell
