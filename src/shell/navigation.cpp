// Navigation policy: the interface's own origin only; web links go to the browser, new windows
// are refused; a new document ends the old page's channels and listeners.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "shell/shell_internal.hpp"
#include "velmora/core/web_process_env.hpp"

namespace velmora::shell {

using namespace bridge;

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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
  if (webkit_navigation_action_is_user_gesture(action) && (uri.starts_with("http://") || uri.starts_with("https://"))) {
    open_with_link_service(uri);
  }
  return TRUE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) open_with_link_service(uri);
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer owner) {
  auto* shell = static_cast<ShellState*>(owner);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: channels and listeners of the old page are gone.
    shell->page_generation.fetch_add(1);
    shell->listeners.clear();
  }
}

}  // namespace

void connect_navigation(ShellState& s, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &s);
}

void open_with_link_service(const std::string& uri) {
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& name : core::web_process_only_names()) g_app_launch_context_unsetenv(launch, name.c_str());
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), launch, &err)) {
    if (err) g_error_free(err);
  }
  g_object_unref(launch);
}

}  // namespace velmora::shell
