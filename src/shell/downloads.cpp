// Downloads started by the page (a saved export, any blob or link download): saved in the user's
// Downloads folder under the suggested name, never over an existing file. The page is told where
// the file went, or why it could not be saved, through the "velmora://download" event.
#include "shell/downloads.hpp"

#include <glib/gstdio.h>

#include <string>

#include "shell/shell_internal.hpp"

namespace velmora::shell {

namespace {

std::string downloads_folder() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
  return std::string(g_get_home_dir()) + "/Downloads";
}

/** The suggested name without any folder part; a name that is empty or a dot name becomes "download". */
std::string safe_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

/** "name.ext", then "name (2).ext", "name (3).ext", ... — the first that does not exist. */
std::string free_path(const std::string& folder, const std::string& name) {
  auto dot = name.find_last_of('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
  std::string path = folder + "/" + name;
  for (int n = 2; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && n < 10000; ++n) {
    path = folder + "/" + stem + " (" + std::to_string(n) + ")" + ext;
  }
  return path;
}

void report(ShellState* shell, const bridge::Json& payload) {
  if (shell) shell->emit_event("velmora://download", payload);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  std::string folder = downloads_folder();
  std::string name = safe_name(suggested);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    report(shell, bridge::Json{{"ok", false}, {"name", name}, {"message", "The Downloads folder " + folder + " could not be created."}});
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string path = free_path(folder, name);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    report(shell, bridge::Json{{"ok", false}, {"name", name}, {"message", std::string(error ? error->message : "invalid file name")}});
    if (error) g_error_free(error);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  g_object_set_data_full(G_OBJECT(download), "velmora-path", g_strdup(path.c_str()), g_free);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "velmora-path"));
  g_object_set_data(G_OBJECT(download), "velmora-failed", GINT_TO_POINTER(1));
  // A download cancelled by the destination step has already been reported.
  if (!path) return;
  report(shell, bridge::Json{{"ok", false}, {"path", path}, {"message", std::string(error ? error->message : "unknown error")}});
}

void on_finished(WebKitDownload* download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), "velmora-failed")) return;
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "velmora-path"));
  if (path) report(static_cast<ShellState*>(data), bridge::Json{{"ok", true}, {"path", path}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
}

}  // namespace

void install_download_handler(ShellState& shell) {
  g_signal_connect(shell.web_context, "download-started", G_CALLBACK(on_download_started), &shell);
}

}  // namespace velmora::shell
