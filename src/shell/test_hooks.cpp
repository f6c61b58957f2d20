// Test build only (this file is not compiled into the release program).
// ---- Test build: timing hooks for bench/shell
//
// VELMORA_BENCH=startup: the program prints the time from its start to the first command the
// interface itself sends (its bundle loaded and running; nothing is added to the page), then
// quits.
// VELMORA_BENCH=roundtrip: 3 s after the page has loaded, the version is asked for sequentially in
// blocks; the program prints the median of the block means and the overall mean, then quits.
// VELMORA_BENCH=composer: the program prints the time from its start until the composer's text
// box is in the page and keeps running, so that its idle memory can be read.
// VELMORA_BENCH=main-watch: the page gets window.__velmoraMainWatch("start" | "stop"); between the
// two, a timer on the main loop notes the longest time it had to wait (the longest main-thread
// task); "stop" answers {max_gap_ms, gaps_over_16ms, ticks}. The program keeps running.
// VELMORA_BENCH=sidebar-rows / sidebar-empty: the program prints the time from its start to the
// first animation frame after the sidebar shows its first chat row (or its empty state), with the
// page's own milestones and when the first chat listing reached the program and was answered,
// then quits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/shell_internal.hpp"
#include "shell/test_hooks.hpp"

namespace velmora::shell {

using namespace bridge;

namespace {

const auto g_started = std::chrono::steady_clock::now();

double since_start_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_started).count();
}

std::string bench_mode() {
  const char* m = std::getenv("VELMORA_BENCH");
  if (!m) return "";
  const std::string_view mode(m);
  return mode == "startup" || mode == "roundtrip" || mode == "composer" || mode == "sidebar-rows" ||
                 mode == "sidebar-empty" || mode == "main-watch"
             ? m
             : "";
}

// The first chat listing: when its request reached the program and when its reply went back; and
// when the sidebar bench's page reported its frame.
constexpr std::string_view kListCommand = "desktop_list_chat_summaries";
double g_list_request_ms = -1, g_list_reply_ms = -1, g_frame_ms = -1;

// Kept in step with bench/shell/bare_window.cpp, which measures its own handler the same way.
constexpr const char kBenchScript[] = R"JS(
(function (invoke, done) {
  if (window.top !== window || !invoke) return;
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
})(window.__VELMORA_INTERNALS__ && window.__VELMORA_INTERNALS__.invoke, function (result) {
  window.webkit.messageHandlers.velmora.postMessage({ cmd: "__bench__", args: JSON.stringify(result), secret: SECRET });
});
)JS";

// Watches the page for the composer's text box (labelled with its placeholder: the start page's
// first screen has one) and reports it, with the page's own performance marks (a profiling
// build's; the interface sets none); then reports again once the interface's own composer is in
// the page and the first screen is gone (stage "interface").
constexpr const char kComposerScript[] = R"JS(
(function (done) {
  if (window.top !== window) return;
  var seen = false, first = 0, live = false;
  var look = function () {
    var root = document.getElementById("root");
    if (!first && root && root.firstElementChild) first = performance.now();
    if (seen && !live && root && root.querySelector("textarea[aria-label]") && !document.getElementById("first-screen")) {
      live = true;
      observer.disconnect();
      done({ mode: "composer", stage: "interface", since_page_ms: performance.now(), first_render_ms: first });
      return;
    }
    if (seen || !document.querySelector("textarea[aria-label]")) return;
    seen = true;
    if (root && root.querySelector("textarea[aria-label]")) { live = true; observer.disconnect(); }
    var nav = performance.getEntriesByType("navigation")[0] || {};
    var script = performance.getEntriesByType("resource").filter(function (r) { return /\/assets\/index-.*\.js$/.test(r.name); })[0] || {};
    done({ mode: "composer", since_page_ms: performance.now(), page_response_ms: nav.responseEnd, bundle_loaded_ms: script.responseEnd,
           dom_content_loaded_ms: nav.domContentLoadedEventEnd, first_render_ms: first,
           first_screen: !!document.getElementById("first-screen"),
           page_marks: performance.getEntriesByType("mark").map(function (m) { return m.name + "@" + Math.round(m.startTime); }).join(" ") });
    if (live) done({ mode: "composer", stage: "interface", since_page_ms: performance.now(), first_render_ms: first });
  };
  var observer = new MutationObserver(look);
  observer.observe(document, { childList: true, subtree: true });
})(function (result) {
  window.webkit.messageHandlers.velmora.postMessage({ cmd: "__bench__", args: JSON.stringify(result), secret: SECRET });
});
)JS";

// Watches the page for the sidebar's first chat row (or its empty state), waits for the frame that
// draws it and the next one, and tells the program (which notes the time); then asks for the
// listing once more, so that the bench can check every chat was listed, and reports.
constexpr const char kSidebarScript[] = R"JS(
(function (post) {
  if (window.top !== window) return;
  var seen = 0, emptySeen = 0, first = 0;
  var frame = function () { return new Promise(function (r) { requestAnimationFrame(function () { r(performance.now()); }); }); };
  var look = function () {
    var root = document.getElementById("root");
    if (!first && root && root.firstElementChild) first = performance.now();
    if (!emptySeen && document.querySelector(".chat-list .chat-list-empty")) emptySeen = performance.now();
    if (seen) return;
    var hit = WANT_ROWS ? document.querySelector(".chat-list [data-chat-id]") : document.querySelector(".chat-list .chat-list-empty");
    if (!hit) return;
    seen = performance.now();
    observer.disconnect();
    (async function () {
      var drawn = await frame();
      var painted = await frame();
      // The program notes the time now; the checks below come after the figures.
      post({ stage: "frame" });
      var row = document.querySelector(".chat-list [data-chat-id]");
      var titleEl = row && row.querySelector(".chat-title");
      var empty = document.querySelector(".chat-list .chat-list-empty");
      var result = { mode: MODE, seen_ms: seen, frame_ms: drawn, painted_ms: painted, first_render_ms: first, empty_seen_ms: emptySeen,
                     first_title: titleEl ? titleEl.textContent : null, rows_drawn: document.querySelectorAll(".chat-list [data-chat-id]").length,
                     empty_text: empty ? empty.textContent : null };
      var nav = performance.getEntriesByType("navigation")[0] || {};
      result.page_response_ms = nav.responseEnd;
      result.dom_content_loaded_ms = nav.domContentLoadedEventEnd;
      result.time_origin_epoch_ms = performance.timeOrigin;
      try {
        var t0 = performance.now();
        var list = await window.__VELMORA_INTERNALS__.invoke("desktop_list_chat_summaries", {});
        result.relist_ms = performance.now() - t0;
        result.listed = Array.isArray(list) ? list.length : -1;
      } catch (e) {
        result.error = "listing failed: " + e;
      }
      post(result);
    })();
  };
  var observer = new MutationObserver(look);
  observer.observe(document, { childList: true, subtree: true });
})(function (result) {
  window.webkit.messageHandlers.velmora.postMessage({ cmd: "__bench__", args: JSON.stringify(result), secret: SECRET });
});
)JS";

constexpr const char kMainWatchScript[] = R"JS(
(function (post) {
  if (window.top !== window) return;
  window.__velmoraMainWatch = function (stage) {
    return post({ cmd: "__bench__", args: JSON.stringify({ stage: stage }), secret: SECRET }).then(function (r) { return JSON.parse(r).value; });
  };
})(window.webkit.messageHandlers.velmora.postMessage.bind(window.webkit.messageHandlers.velmora));
)JS";

// The main loop's longest wait for a 1 ms timer of high priority while the watch runs.
struct MainWatch {
  guint source = 0;
  std::chrono::steady_clock::time_point last;
  double max_gap_ms = 0;
  uint64_t over_16 = 0, ticks = 0;
} g_watch;

gboolean watch_tick(gpointer) {
  const auto now = std::chrono::steady_clock::now();
  const double gap = std::chrono::duration<double, std::milli>(now - g_watch.last).count();
  g_watch.last = now;
  g_watch.max_gap_ms = std::max(g_watch.max_gap_ms, gap);
  if (gap > 16) ++g_watch.over_16;
  ++g_watch.ticks;
  return G_SOURCE_CONTINUE;
}

Json main_watch(const std::string& stage) {
  if (stage == "start") {
    if (g_watch.source) g_source_remove(g_watch.source);
    g_watch = MainWatch{};
    g_watch.last = std::chrono::steady_clock::now();
    g_watch.source = g_timeout_add_full(G_PRIORITY_HIGH, 1, watch_tick, nullptr, nullptr);
    return Json(nullptr);
  }
  if (g_watch.source) g_source_remove(g_watch.source);
  g_watch.source = 0;
  return Json{{"max_gap_ms", g_watch.max_gap_ms}, {"gaps_over_16ms", g_watch.over_16}, {"ticks", g_watch.ticks}};
}

}  // namespace

void add_bench_script(WebKitUserContentManager* ucm, const std::string& bridge_secret) {
  const std::string mode = bench_mode();
  if (mode == "startup") return;
  std::string source;
  if (mode == "main-watch")
    source = "var SECRET = \"" + bridge_secret + "\";" + kMainWatchScript;
  else if (mode == "composer")
    source = "var SECRET = \"" + bridge_secret + "\";" + kComposerScript;
  else if (mode.starts_with("sidebar-"))
    source = "var MODE = \"" + mode + "\", WANT_ROWS = " + (mode == "sidebar-rows" ? "true" : "false") +
             ", SECRET = \"" + bridge_secret + "\";" + kSidebarScript;
  else
    source = "var MODE = \"" + mode + "\", BLOCKS = 20, PER = 200, SECRET = \"" + bridge_secret + "\";" + kBenchScript;
  const std::string own_pages = std::string(config::kOrigin) + "/*";
  const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// Start-up: the interface's first command stops the clock (it still runs) and the program quits.
// Round trip: the page's measuring script reported; print its figures and quit.
bool finish_bench(const PendingRequest& req) {
  const std::string mode = bench_mode();
  if (mode.empty()) return false;
  const double since_start = since_start_ms();
  if (req.command == kListCommand && g_list_request_ms < 0) g_list_request_ms = since_start;
  if (mode == "startup") {
    static bool reported = false;
    if (reported) return false;
    reported = true;
    std::printf("bench-result %s since_start_ms=%.3f\n",
                Json{{"mode", mode}, {"first_command", req.command}}.dump().c_str(), since_start);
    std::fflush(stdout);
    gtk_main_quit();
    return false;
  }
  if (req.command != "__bench__") return false;
  const Json* args = std::get_if<Json>(&req.args);
  Json result = args ? *args : Json::object();
  if (mode == "main-watch") {
    send_reply(req.to, main_watch(result.is_object() ? result.value("stage", "") : ""));
    return true;
  }
  if (mode.starts_with("sidebar-") && result.is_object()) {
    if (result.value("stage", "") == "frame") {
      g_frame_ms = since_start;
      send_reply(req.to, Json(nullptr));
      return true;
    }
    result["list_request_since_start_ms"] = g_list_request_ms;
    result["list_reply_since_start_ms"] = g_list_reply_ms;
    result["frame_since_start_ms"] = g_frame_ms;
    const auto epoch = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    result["started_epoch_ms"] = epoch.count() - since_start;
  }
  const bool interface_stage = mode == "composer" && result.is_object() && result.value("stage", "") == "interface";
  std::printf("%s %s since_start_ms=%.3f\n", interface_stage ? "bench-interface" : "bench-result", result.dump().c_str(), since_start);
  std::fflush(stdout);
  send_reply(req.to, Json(nullptr));
  if (mode != "composer") gtk_main_quit();
  return true;
}

namespace {

// With VELMORA_TEST_COMMAND_TIMES naming a file, every command's arrival from the page and its
// reply going back are appended to it ("arrive" or "reply", epoch milliseconds, the command), so
// that bench/send can say where the time between a key press and a request went.
void note_command_time(const char* what, const std::string& command) {
  static const char* path = std::getenv("VELMORA_TEST_COMMAND_TIMES");
  if (!path || !*path) return;
  const double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %.3f %s\n", what, now, command.c_str());
    std::fclose(f);
  }
}

}  // namespace

void note_bench_reply(const std::string& command) {
  note_command_time("reply", command);
  if (command == kListCommand && g_list_reply_ms < 0 && !bench_mode().empty()) g_list_reply_ms = since_start_ms();
}

// With VELMORA_TEST_COMMAND_LOG naming a file, the name of every command the page sends is
// appended to it, one per line, so end-to-end checks can count native calls.
void log_command_for_tests(const std::string& command) {
  note_command_time("arrive", command);
  const char* path = std::getenv("VELMORA_TEST_COMMAND_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", command.c_str());
    std::fclose(f);
  }
}

namespace {

GtkWidget* automation_create_web_view(WebKitAutomationSession*, gpointer owner) {
  return GTK_WIDGET(static_cast<ShellState*>(owner)->web_view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer owner) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velmora");
  webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor, config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_web_view), owner);
}

}  // namespace

void enable_automation(ShellState& s, WebKitWebContext* ctx) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &s);
}

}  // namespace velmora::shell
