/*
 * Answers the page's `plugin:<group>|<command>` calls that the shell handles itself.
 * handle_builtin checks the configured permission, splits the name and answers from ShellState and
 * GTK, passing the window group on to window_query. Commands that only act return null, and an
 * unknown name ends in an error text. The exit code and the wish to restart are left in
 * ShellState, where Builder::run reads them after the main loop ends. Because it calls GTK
 * directly, this code must run on the main thread.
 */
#include "shell/builtins.hpp"

#include <gtk/gtk.h>

namespace velmora::shell {

using namespace bridge;

namespace {

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// No monitor gives JSON null rather than an error, and a monitor without a model name has a null
// name.
Json monitor_json(GdkMonitor* m, int scale) {
  if (!m) return nullptr;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(r.width * scale, r.height * scale)},
              {"position", position_json(r.x * scale, r.y * scale)},
              {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
}

// GTK counts in logical pixels, so window sizes and positions are multiplied by the scale factor:
// a view 800 wide at scale 2 is reported as 1600. The main window and its web view must exist
// already.
std::expected<Json, std::string> window_query(ShellState& s, const std::string& cmd) {
  GtkWindow* w = s.window;
  GtkWidget* wid = GTK_WIDGET(w);
  // Null until the window is realized. The queries below then report no state flags, and zero for
  // the outer size and both positions.
  GdkWindow* gdk = gtk_widget_get_window(wid);
  const int scale = gtk_widget_get_scale_factor(wid);
  const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  GdkDisplay* display = gdk_display_get_default();
  if (cmd == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  // Measures the web view, not the window, so decorations around the page are not counted.
  if (cmd == "inner_size") {
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(s.web_view)) * scale,
                     gtk_widget_get_allocated_height(GTK_WIDGET(s.web_view)) * scale);
  }
  if (cmd == "outer_size") {
    int width = 0, height = 0;
    if (gdk) {
      GdkRectangle r{};
      // The frame extents include the window manager's border and title bar.
      gdk_window_get_frame_extents(gdk, &r);
      width = r.width, height = r.height;
    }
    return size_json(width * scale, height * scale);
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    if (gdk) {
      if (cmd == "inner_position") {
        // The origin is the corner of the window's own area; the other branch takes the corner of
        // the frame around it.
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        x = r.x, y = r.y;
      }
    }
    return position_json(x * scale, y * scale);
  }
  if (cmd == "scale_factor") return Json(static_cast<double>(scale));
  if (cmd == "is_maximized") return Json((st & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (cmd == "is_minimized") return Json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen") return Json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "is_focused") return Json(gtk_window_is_active(w) != FALSE);
  if (cmd == "is_decorated") return Json(gtk_window_get_decorated(w) != FALSE);
  if (cmd == "is_resizable") return Json(gtk_window_get_resizable(w) != FALSE);
  // GTK has no separate flag for either, so being resizable answers for both.
  if (cmd == "is_maximizable" || cmd == "is_minimizable") return Json(gtk_window_get_resizable(w) != FALSE);
  if (cmd == "is_closable") return Json(gtk_window_get_deletable(w) != FALSE);
  if (cmd == "is_visible") return Json(gtk_widget_get_visible(wid) != FALSE);
  if (cmd == "is_enabled") return Json(gtk_widget_get_sensitive(wid) != FALSE);
  if (cmd == "is_always_on_top") return Json((st & GDK_WINDOW_STATE_ABOVE) != 0);
  if (cmd == "get_all_windows") return Json::array({"main"});
  // Reads the setting that apply_color_scheme writes, so the page follows the desktop's
  // preference.
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  // The window manager carries out the request later, so is_maximized may still give the old state
  // just after this returns.
  if (cmd == "internal_toggle_maximize") {
    if (st & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return nullptr;
  }
  if (cmd == "current_monitor") return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr, 1);
  // GDK may know no primary monitor; the answer is then null.
  if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display), 1);
  if (cmd == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i), 1));
    return list;
  }
  if (cmd == "cursor_position") {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // Without a seat or a pointer the position stays 0, 0.
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale, y * scale);
  }
  return std::unexpected("plugin:window|" + cmd + " is not supported on this platform");
}

// Lets callers look up keys without first checking what kind of arguments came: anything but a
// JSON object reads as an empty one. The result refers into args or to the static object, so it
// must not be used after args is gone.
const Json& object_args(const Call::Args& args) {
  static const Json empty = Json::object();
  const Json* obj = std::get_if<Json>(&args);
  return obj && obj->is_object() ? *obj : empty;
}

}  // namespace

std::string builtin_refused_text(const std::string& wire_name) {
  return wire_name + " not allowed: the application's permissions do not grant it to window main";
}

CommandResult handle_builtin(ShellState& s, const std::string& wire_name, const Call::Args& args) {
  // Checked before anything else, so a refused call changes no state, and an unknown name without
  // permission gets the refusal text.
  if (!s.config.allows(wire_name, "main")) return std::unexpected(builtin_refused_text(wire_name));
  const auto bar = wire_name.find('|');
  // 7 is the length of `plugin:`. In `plugin:window|title` the bar is at 13, so the group is the 6
  // characters `window` and the command is `title`. The name must have this form.
  const std::string group = wire_name.substr(7, bar - 7);
  const std::string cmd = wire_name.substr(bar + 1);
  const Json& a = object_args(args);

  if (group == "app") {
    if (cmd == "version") return Json(s.config.version);
    if (cmd == "name") return Json(s.config.product_name);
    if (cmd == "identifier") return Json(s.config.identifier);
    if (cmd == "shell_version") return Json("1.0.0");
    if (cmd == "bundle_type") return nullptr;
    if (cmd == "supports_multiple_windows") return Json(false);
    if (cmd == "register_listener" || cmd == "remove_listener") return nullptr;
  } else if (group == "event") {
    if (cmd == "listen") {
      // The object is const, and looking up a missing key in a const Json is undefined, so
      // contains must come before each lookup.
      if (!a.contains("event") || !a["event"].is_string() || !a.contains("handler") || !a["handler"].is_number_unsigned())
        return std::unexpected(std::string("plugin:event|listen needs `event` and `handler`"));
      // This id, not the page's handler number, is what unlisten expects as eventId, so one
      // handler can be registered more than once.
      uint64_t id = s.next_listener_id++;
      s.listeners[id] = Listener{a["event"].get<std::string>(), a["handler"].get<uint64_t>()};
      return Json(id);
    }
    if (cmd == "unlisten") {
      // A missing or unknown id is ignored, so unlistening twice does no harm.
      if (a.contains("eventId") && a["eventId"].is_number_unsigned()) s.listeners.erase(a["eventId"].get<uint64_t>());
      return nullptr;
    }
    // Both commands take the same path; no target is read from the arguments.
    if (cmd == "emit" || cmd == "emit_to") {
      if (!a.contains("event") || !a["event"].is_string())
        return std::unexpected("plugin:event|" + cmd + " needs `event`");
      // The page's language, kept for the shell's own texts; only a language the interface has.
      if (a["event"].get<std::string>() == kInterfaceLanguageEvent) {
        const Json payload = a.value("payload", Json(nullptr));
        // Refused before anything is stored or sent, so a bad language reaches no listener. A good
        // one is stored first and then emitted like other events.
        if (!payload.is_string() || !is_interface_language(payload.get<std::string>()))
          return std::unexpected("plugin:event|" + cmd + " `" + std::string(kInterfaceLanguageEvent) +
                                 "` needs \"en\" or \"zh-CN\"");
        s.interface_language = payload.get<std::string>();
      }
      s.emit_event(a["event"].get<std::string>(), a.value("payload", Json(nullptr)));
      return nullptr;
    }
  } else if (group == "process") {
    if (cmd == "restart") {
      s.restart_requested = true;
      // Only ends the main loop. Builder::run then calls the before_exit hook and starts the
      // program again.
      gtk_main_quit();
      return nullptr;
    }
    if (cmd == "exit") {
      // A missing or non-integer code counts as 0. If a restart was requested as well,
      // Builder::run restarts and the code is not used.
      s.exit_code = a.contains("code") && a["code"].is_number_integer() ? a["code"].get<int>() : 0;
      gtk_main_quit();
      return nullptr;
    }
  } else if (group == "shell") {
    if (cmd == "open") {
      if (!a.contains("path") || !a["path"].is_string()) return std::unexpected(std::string("plugin:shell|open needs `path`"));
      const std::string path = a["path"].get<std::string>();
      // Only web and mail addresses: never files or other programs' schemes.
      if (!(path.starts_with("http://") || path.starts_with("https://") || path.starts_with("mailto:")))
        return std::unexpected("Not allowed to open path " + path);
      open_with_link_service(path);
      return nullptr;
    }
  } else if (group == "resources") {
    if (cmd == "close") return nullptr;
  } else if (group == "window") {
    return window_query(s, cmd);
  } else if (group == "webview") {
    if (cmd == "get_all_webviews") return Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}});
    if (cmd == "webview_size") {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.web_view));
      return Json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(s.web_view)) * scale},
                  {"height", gtk_widget_get_allocated_height(GTK_WIDGET(s.web_view)) * scale}};
    }
    if (cmd == "webview_position") return Json{{"x", 0}, {"y", 0}};
    if (cmd == "internal_toggle_devtools") {
      // Outside test builds the call does nothing and still succeeds, so the page sees no error.
      if (!s.test_build) return nullptr;
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(s.web_view);
      webkit_web_inspector_show(inspector);
      return nullptr;
    }
  }
  // Reached by unknown groups and also by known groups whose command matched nothing; the window
  // group returns its own error.
  return std::unexpected(wire_name + " is not supported on this platform");
}

}  // namespace velmora::shell
