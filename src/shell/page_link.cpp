// The page channel's program side: loading the web-process extension (src/page_extension) and
// taking each document's two sockets from it (channel messages, large replies). Records for the page are then written by the channel's
// own thread (page_channel.cpp); nothing of them passes through the main loop or WebKit.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>
#include <vector>

#include "page_rules.hpp"
#include "shell/page_messages.hpp"
#include "shell/shell_internal.hpp"

namespace velmora::shell {

namespace {

// The extension's folder: next to the program (the build tree), or the install prefix's
// lib/velmora/web-extensions when the program is in its bin/.
std::string page_extension_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto here = exe.parent_path();
  for (const auto& dir : {here / "web-extensions", here.parent_path() / "lib" / "velmora" / "web-extensions"})
    if (std::filesystem::exists(dir / "libvelmora-page.so", ec)) return dir.string();
  return {};
}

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

void load_page_extension(WebKitWebContext* ctx) {
  const std::string dir = page_extension_dir();
  if (dir.empty()) {
    g_warning("the page extension (libvelmora-page.so) was not found next to the program or in lib/velmora/web-extensions; "
              "the page receives its channel messages as script");
    return;
  }
  webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_string(std::string(config::kOrigin).c_str()));
}

void connect_page_channel(ShellState& s, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &s);
}

}  // namespace velmora::shell
