// The main window and its web view, as the configuration describes them.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/file_chooser.hpp"
#include "shell/downloads.hpp"
#include "shell/page_messages.hpp"
#include "shell/shell_internal.hpp"
#include "shell/test_hooks.hpp"

namespace velmora::shell {

namespace file_chooser = platform::file_chooser;

extern const char kBridgeScript[];

namespace {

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

std::expected<void, std::string> create_main_window(ShellState& s, bool automation) {
  const config::WindowConfig* wc = nullptr;
  for (const auto& w : s.config.windows)
    if (w.create) wc = &w;
  if (!wc) return std::unexpected(std::string("no window is configured"));

  // Persistent site data (local storage, IndexedDB) under the application's data folder.
  std::string data_dir, cache_dir;
  if (auto d = s.handle.app_data_dir()) data_dir = (*d / "webview").string();
  if (const char* c = g_get_user_cache_dir()) cache_dir = std::string(c) + "/" + s.handle.identifier + "/webview";
  // The web view's storage holds the search settings' API keys and credentials: the folders are
  // the user's alone (made so when they already exist with wider modes).
  for (const std::string& dir : {data_dir, cache_dir}) {
    if (dir.empty()) continue;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0)
      g_warning("could not make the web view folder %s private", dir.c_str());
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  s.web_context = ctx;

  register_scheme(s, ctx);
  load_page_extension(s, ctx);
  install_download_handler(s);

#ifdef VELMORA_TEST_HOOKS
  if (automation) {
    enable_automation(s, ctx);
  }
#else
  (void)automation;
#endif

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  connect_transport(s, ucm);
  {
    unsigned char rnd[24];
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
  // Why the page has no channel, when the program already knows (its extension could not be
  // written): the bridge tells the interface, which logs it.
  const std::string_view problem_placeholder = "\"__VELMORA_PAGE_MODULE_PROBLEM__\"";
  if (auto at = bridge_source.find(problem_placeholder); at != std::string::npos)
    bridge_source.replace(at, problem_placeholder.size(), json_for_script(bridge::Json(s.page_module_problem)));
  // Only documents of the application's origin get the bridge and its secret: not a document the
  // top frame shows from a blob (an export the page made, which shares the origin) or anything else.
  const std::string own_pages = std::string(config::kOrigin) + "/*";
  const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
#ifdef VELMORA_TEST_HOOKS
  add_bench_script(ucm, s.bridge_secret);
#endif

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, s.test_build ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (s.test_build) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  if (!view) return std::unexpected(std::string("the web view could not be created"));
  s.web_view = WEBKIT_WEB_VIEW(view);
  connect_navigation(s, s.web_view);
  connect_page_channel(s, s.web_view);
  connect_context_menu(s);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), nullptr);
  if (wc->drag_drop_enabled) connect_drag_and_drop(s, s.web_view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = GTK_WINDOW(window);
  // Cleared when the window goes: a close from the window manager destroys it before the main
  // loop ends, and the program's end must not touch it then.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&s.window));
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
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s.config.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_icon(s.window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
  if (wc->maximized) gtk_window_maximize(s.window);
  if (wc->fullscreen) gtk_window_fullscreen(s.window);
  if (wc->visible) gtk_widget_show_all(window);
  export_parent_window(window);

  std::string url = std::string(config::kOrigin) + "/" + wc->url;
  webkit_web_view_load_uri(s.web_view, url.c_str());
  return {};
}

}  // namespace velmora::shell
