// The page channel's program side: setting up the web-process extension (src/page_extension,
// written out by page_module.cpp) and taking each document's two sockets from it (channel
// messages, large replies), from this build's extension only. Records for the page are then
// written by the channel's own thread (page_channel.cpp); nothing of them passes through the
// main loop or WebKit.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <vector>

#include "page_rules.hpp"
#include "shell/page_messages.hpp"
#include "shell/page_module.hpp"
#include "shell/shell_internal.hpp"

namespace velmora::shell {

namespace {

void stop_reading_calls(ShellState& s) {
  if (s.page_calls_watch) g_source_remove(s.page_calls_watch);
  s.page_calls_watch = 0;
  s.page_calls_read.clear();
}

gboolean on_calls_readable(gint fd, GIOCondition, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  if (!s.page_channel || s.page_channel->fd() != fd) return G_SOURCE_REMOVE;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      s.page_calls_read.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The page's end closed (its document went).
    s.page_calls_watch = 0;
    s.page_calls_read.clear();
    return G_SOURCE_REMOVE;
  }
  // Taken out first: a call's handlers run while they are taken.
  std::string in = std::move(s.page_calls_read);
  std::vector<std::string> whole;
  const bool ok = take_calls(in, [&whole](std::string_view call) { whole.emplace_back(call); });
  s.page_calls_read = std::move(in);
  for (const auto& call : whole) take_channel_call(s, call);
  if (!ok) {
    g_warning("the page wrote a call longer than %zu bytes; its channel is closed", kLongestCall);
    if (s.page_channel && s.page_channel->fd() == fd) s.page_channel->close();
    s.page_calls_watch = 0;
    s.page_calls_read.clear();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != page::kChannelMessage) return FALSE;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  // The extension sends it from the main frame of an application page only; the view is checked too.
  if (view != s.web_view || !from_embedded_page(view) || !fds || g_unix_fd_list_get_length(fds) != 2) return TRUE;
  // Only this build's extension: it says which it is (its module's hash), as the program told it.
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* said = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(hhs)"))) g_variant_get_child(params, 2, "&s", &said);
  if (!said || s.page_module_said != said) {
    g_warning("the page's channel was refused: its extension is of build %s, the program of build %s",
              said ? said : "(none said)", s.page_module_said.c_str());
    return TRUE;
  }
  const int channel = g_unix_fd_list_get(fds, 0, nullptr);
  const int replies = g_unix_fd_list_get(fds, 1, nullptr);
  if (channel < 0 || replies < 0) {
    if (channel >= 0) ::close(channel);
    if (replies >= 0) ::close(replies);
    return TRUE;
  }
  // The new document's channel; the old one's ends, and its writers fail.
  stop_reading_calls(s);
  for (auto* old : {&s.page_channel, &s.page_replies})
    if (*old) (*old)->close();
  s.page_channel = std::make_shared<PageChannel>(channel);
  s.page_replies = std::make_shared<PageChannel>(replies, [] { post_main(trim_heaps_soon); });
  s.page_calls_watch = g_unix_fd_add(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_calls_readable, &s);
  return TRUE;
}

}  // namespace

void load_page_extension(ShellState& s, WebKitWebContext* ctx) {
  if (s.page_module.empty()) {
    s.page_module_problem = "the program carries no page extension";
    return;
  }
  s.page_module_identity = page_module_identity(s.page_module);
  s.page_module_said = s.page_module_identity;
#ifdef VELMORA_TEST_HOOKS
  // The test build may tell the extension it is of another build (its refusal is tested).
  if (const char* other = std::getenv("VELMORA_TEST_PAGE_BUILD"); other && *other) s.page_module_said = other;
#endif
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::string why;
  for (const auto& place : page_module_places(s.handle.identifier, s.page_module_identity, runtime ? runtime : "",
                                              g_get_user_cache_dir())) {
    auto folder = place_page_module(s.page_module, place);
    if (!folder) {
      why += (why.empty() ? "" : "; ") + folder.error();
      continue;
    }
    // That folder alone: WebKit loads every module in it, and it holds this build's.
    webkit_web_context_set_web_extensions_directory(ctx, folder->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        ctx, g_variant_new("(ss)", std::string(config::kOrigin).c_str(), s.page_module_said.c_str()));
    return;
  }
  s.page_module_problem = "the page extension could not be written: " + (why.empty() ? "no folder to put it in" : why);
  g_warning("%s; the page receives its channel messages as script", s.page_module_problem.c_str());
}

void connect_page_channel(ShellState& s, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &s);
}

}  // namespace velmora::shell
