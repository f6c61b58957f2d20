// Drag and drop on the main window: GTK's signals drive DragState, and the page hears
// velmora://drag-enter, -over, -leave and -drop with the local paths and the position.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_internal.hpp"

namespace velmora::shell {

using namespace bridge;

namespace {

// A selection without URIs gives a null list and so an empty array; a URI that is not a file URI,
// such as an http link, is left out.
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

// Only asks: the paths arrive later in on_drag_data_received, for the enter and the drop alike.
void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

// A drag's first motion requests the paths, motions before they arrive send nothing, and later
// ones send drag-over. Returning TRUE ends the emission, so the web view's own drag handling does
// not run.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  switch (s.drag.motion(x, y)) {
    case DragState::OnMotion::RequestData: request_uris(widget, context, time); break;
    case DragState::OnMotion::EmitOver: s.emit_event("velmora://drag-over", Json{{"position", position_json(x, y)}}); break;
    case DragState::OnMotion::Nothing: break;
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// Runs once per leave. A motion or drop since then makes DragState refuse it, and a drag whose
// enter was never sent ends without a drag-leave.
gboolean settle_leave(gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  bool emit = false;
  if (s.drag.settle_leave(&emit) && emit) s.emit_event("velmora://drag-leave", nullptr);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer owner) {
  // GTK sends a leave right before a drop: decide once the loop is idle.
  static_cast<ShellState*>(owner)->drag.leave();
  g_idle_add(settle_leave, owner);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer owner) {
  // Marked before the request, so that the data answering it counts as a drop and not as an enter.
  static_cast<ShellState*>(owner)->drag.drop(x, y);
  request_uris(widget, context, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  // The enter is reported where the last motion was; this signal's own x and y serve only the
  // drop.
  const int enter_x = s.drag.x(), enter_y = s.drag.y();
  Json paths = paths_json(data);
  switch (s.drag.data_received()) {
    case DragState::OnData::EmitDrop: {
      std::vector<std::string> dropped;
      for (const auto& p : paths) dropped.push_back(p.get<std::string>());
      // Called before the event goes out, so the callback has the paths before the page hears of
      // the drop.
      if (s.dropped_files) s.dropped_files(dropped);
      s.emit_event("velmora://drag-drop", Json{{"paths", paths}, {"position", position_json(x, y)}});
      // Success, without asking the source to delete its data.
      gtk_drag_finish(context, TRUE, FALSE, time);
      break;
    }
    case DragState::OnData::EmitEnter:
      s.emit_event("velmora://drag-enter", Json{{"paths", paths}, {"position", position_json(enter_x, enter_y)}});
      break;
    case DragState::OnData::Nothing: break;
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

// The handlers keep a plain pointer to s, so s must outlive their connections.
void connect_drag_and_drop(ShellState& s, WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &s);
}

}  // namespace velmora::shell
