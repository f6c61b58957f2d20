// The desktop's light or dark preference from the settings portal.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/shell_internal.hpp"

namespace velmora::shell {
namespace {

void apply_color_scheme(GVariant* value) {
  guint32 scheme = 0;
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
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) apply_color_scheme(value);
  g_variant_unref(value);
}

// Reads the setting once; ReadOne first, then the older Read of portals that lack it.
GVariant* read_color_scheme(GDBusConnection* bus) {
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
}  // namespace

void watch_appearance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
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

}  // namespace velmora::shell
