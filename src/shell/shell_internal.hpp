#pragma once
// State shared by the shell's parts (main thread only unless noted).
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/drag_state.hpp"
#include "shell/page_channel.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

struct Listener {
  std::string event;
  uint64_t handler = 0;  // page callback id
};

struct PendingRequest;

struct ShellState {
  config::AppConfig config;
  const platform::EmbeddedFileTable* files = nullptr;
  // The page extension the program carries, its identity (page_module.hpp) and, when it could not
  // be set up, why (the page's bridge is told: it logs it and works through script messages).
  std::span<const unsigned char> page_module;
  std::string page_module_identity;
  std::string page_module_said;  // what the extension is told (the identity, but for a test)
  std::string page_module_problem;
  bridge::AppHandle handle;
  std::shared_ptr<bridge::StateTable> states;
  std::vector<Service> services;
  std::function<void(const std::vector<std::string>&)> dropped_files;
  std::unique_ptr<bridge::CommandTable> command_table_view;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  bool test_build = false;

  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* web_context = nullptr;

  // Bumped whenever a new document commits; read from any thread.
  std::atomic<uint64_t> page_generation{0};
  // Known only to the bridge script in the top frame (a constant in its closure): a message
  // without it comes from a sub-frame's own handle on the message handler and is refused.
  std::string bridge_secret;
  std::map<uint64_t, Listener> listeners;
  // The current document's page channel and its replies' socket (page_link.cpp), once its
  // extension handed them over.
  std::shared_ptr<PageChannel> page_channel;
  std::shared_ptr<PageChannel> page_replies;
  // The main loop's watch on the channel for the calls the bridge writes on it.
  guint page_calls_watch = 0;
  std::string page_calls_read;
  uint64_t next_listener_id = 1;

  // Requests wait here while a synchronous command runs (including its dialogs).
  std::deque<struct PendingRequest> queued;
  bool sync_running = false;
  bool draining = false;

  bool restart_requested = false;
  int exit_code = 0;

  // The interface's language as the page last told it (kInterfaceLanguageEvent): the labels of
  // the window's own context menu follow it.
  std::string interface_language = "en";

  DragState drag;

  void run_page_callback(uint64_t callback_id, const bridge::Json& payload);
  void run_page_callback_text(uint64_t callback_id, const std::string& payload_json);
  void emit_event(const std::string& event, const bridge::Json& payload);
};

// Where a call's reply goes: the script message's reply (which holds a reference to it and its
// context until answered), or, for a call that came on the page channel, an 'A' record under
// the call's reply token on that channel.
struct ReplyTo {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::shared_ptr<PageChannel> channel = {};
  std::string token = {};
};

struct PendingRequest {
  std::string command;
  bridge::Call::Args args;
  ReplyTo to;
  // Channels whose messages the page reads as bodies on its channel, and the token under which a
  // large reply goes there ("" when the page reads no bodies).
  std::vector<std::pair<uint64_t, std::string>> body_channels = {};
  std::string reply_token = {};
};

// The shell's parts, each in its own file. GTK and WebKit handlers get the ShellState they
// serve as their user data.

// Runs `job` on the main loop, after the jobs posted before it; any thread (transport.cpp).
void post_main(std::function<void()> job);
// Page requests through script messages or the page channel, and replies (transport.cpp).
void connect_transport(ShellState& s, WebKitUserContentManager* ucm);
// A call the bridge wrote on the page channel (its JSON text); answered on that channel.
void take_channel_call(ShellState& s, std::string_view text);
void send_reply(const ReplyTo& to, const bridge::CommandResult& result);
void send_reply_text(const ReplyTo& to, std::string text);
// Whether the web view shows a page of the embedded origin.
bool from_embedded_page(WebKitWebView* view);
// Gives the heaps' free pages back to the system a moment after a large text was freed (main thread).
void trim_heaps_soon();
// The embedded files on the custom scheme (scheme_server.cpp).
void register_scheme(ShellState& s, WebKitWebContext* ctx);
// The page channel (page_link.cpp): the web-process extension, loaded before the first page,
// and each document's socket from it.
void load_page_extension(ShellState& s, WebKitWebContext* ctx);
void connect_page_channel(ShellState& s, WebKitWebView* view);
// Navigation policy (navigation.cpp); web links open in the browser.
void connect_navigation(ShellState& s, WebKitWebView* view);
// The window's context menu offers text editing in text fields and nothing elsewhere, labelled
// in the interface's language.
void connect_context_menu(ShellState& s);
bool context_menu_action_kept(WebKitContextMenuAction action);
// The event the page emits ("plugin:event|emit") with its language, "en" or "zh-CN", at start
// and whenever it changes; the shell keeps it for its own texts.
inline constexpr std::string_view kInterfaceLanguageEvent = "interface-language";
bool is_interface_language(std::string_view language);
// The label of a kept text-editing item in `language` (English for any other), with its mnemonic.
const char* context_menu_label(WebKitContextMenuAction action, std::string_view language);
// Drops every item but the text-editing ones (all of them outside a text field) and stray
// separators, labelling those left in `language`; answers the actions left.
std::vector<WebKitContextMenuAction> keep_text_editing_items(WebKitContextMenu* menu, bool editable,
                                                             std::string_view language = "en");
void open_with_link_service(const std::string& uri);
// Drag and drop (drag_drop.cpp).
void connect_drag_and_drop(ShellState& s, WebKitWebView* view);
// The desktop's light or dark preference (appearance.cpp).
void watch_appearance();
// The main window (window.cpp).
std::expected<void, std::string> create_main_window(ShellState& s, bool automation);

}  // namespace velmora::shell
