// The command transport: requests from the page's script messages, the queue that holds them
// while a synchronous command runs, replies, per-call channels and page callbacks; and the
// main-thread queue that work from other threads reaches the page through.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>

#include "page_rules.hpp"
#include "value_tape.hpp"
#include "shell/builtins.hpp"
#include "shell/page_messages.hpp"
#include "shell/shell_internal.hpp"

#include <malloc.h>
#include "shell/test_hooks.hpp"
#include "velmora/core/json_depth.hpp"
#include "velmora/core/json_dump.hpp"

namespace velmora::shell {

using namespace bridge;

// ---- Main-thread queue: work posted from any thread runs on the main loop in post order.

namespace {

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue* q = new MainQueue();
  return *q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

void post_main(std::function<void()> job) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.jobs.push_back(std::move(job));
  if (!q.scheduled) {
    q.scheduled = true;
    g_main_context_invoke(nullptr, drain_main_queue, nullptr);
  }
}

// ---- Page callbacks

void ShellState::run_page_callback(uint64_t callback_id, const Json& payload) {
  run_page_callback_text(callback_id, json_for_script(payload));
}

void ShellState::run_page_callback_text(uint64_t callback_id, const std::string& payload_json) {
  if (!web_view) return;
  std::string script = page_callback_script(callback_id, payload_json);
  webkit_web_view_evaluate_javascript(web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ShellState::emit_event(const std::string& event, const Json& payload) {
  for (const auto& [id, l] : listeners) {
    if (l.event == event) run_page_callback(l.handler, Json{{"event", event}, {"id", id}, {"payload", payload}});
  }
}

// ---- Channels

namespace {

// Delivers a call's channel messages to the page that made the call; once another document
// replaced it, messages fail and queued ones are dropped. The shell outlives every sink.
class PageChannelSink : public ChannelSink {
 public:
  PageChannelSink(ShellState& shell, uint64_t generation, std::shared_ptr<PageChannel> channel)
      : shell_(shell), generation_(generation), channel_(std::move(channel)) {}

  std::expected<void, std::string> deliver(uint64_t channel_id, const nlohmann::ordered_json& message) override {
    return deliver_record(channel_id, message, [&message] { return body_record(message); });
  }
  std::expected<void, std::string> deliver_owned(uint64_t channel_id, nlohmann::ordered_json&& message) override {
    return deliver_record(channel_id, message, [&message] { return body_record(std::move(message)); });
  }

  // The channel's messages go into the body `token` on the page channel (set before the call runs).
  void attach_body(uint64_t channel_id, std::string token) { bodies_[channel_id] = std::move(token); }

  // The call's reply may go as a tape on the page's replies' socket under `token` (set before
  // the call runs).
  void take_reply_tapes(std::string token, std::shared_ptr<PageChannel> replies) {
    reply_token_ = std::move(token);
    replies_ = std::move(replies);
  }

  bool send_reply_tape(ReplyTape tape) override {
    if (!replies_ || reply_token_.empty() || shell_.page_generation.load() != generation_) return false;
    return replies_->send_pieces('V', reply_token_, std::move(tape.pieces), std::move(tape.keep), true,
                                 [this] { return shell_.page_generation.load() != generation_; });
  }

  // After the call replied: one end mark per channel it used; a body's end is its mark.
  void close_all() {
    for (const auto& [channel_id, token] : bodies_)
      if (channel_) channel_->send('E', token, {});
    for (auto [channel_id, index] : indexes_.ends()) {
      if (bodies_.contains(channel_id)) continue;
      post_main([shell = &shell_, channel_id, index, gen = generation_] {
        if (shell->page_generation.load() != gen) return;
        shell->run_page_callback(channel_id, Json{{"index", index}, {"end", true}});
      });
    }
  }

  void touch(uint64_t channel_id) { indexes_.touch(channel_id); }

 private:
  // A message for the body of its channel goes as a record (`make_record`, which may take the
  // message apart); any other is serialised for the page's callback.
  template <class MakeRecord>
  std::expected<void, std::string> deliver_record(uint64_t channel_id, const nlohmann::ordered_json& message,
                                                  MakeRecord make_record) {
    if (shell_.page_generation.load() != generation_) return std::unexpected(std::string(kPageGone));
    if (auto body = bodies_.find(channel_id); body != bodies_.end()) {
      // Queued for the page's channel on this thread, waiting while the page is behind; the page
      // numbers the messages itself.
      BodyRecord record = make_record();
      const bool sent = channel_ && channel_->send(record.kind, body->second, std::move(record.payload), true,
                                                   [this] { return shell_.page_generation.load() != generation_; });
      if (!sent) return std::unexpected(std::string(kPageGone));
      return {};
    }
    const uint64_t index = indexes_.next(channel_id);
    // Serialised here, on the sender's thread, so the main loop only hands text to the page.
    std::string payload = "{\"index\":" + std::to_string(index) + ",\"message\":";
    core::append_for_script(payload, message);
    payload += '}';
    post_main([shell = &shell_, channel_id, payload = std::move(payload), gen = generation_] {
      if (shell->page_generation.load() != gen) return;
      shell->run_page_callback_text(channel_id, payload);
    });
    return {};
  }

  static constexpr std::string_view kPageGone = "the page that owned this channel is gone";
  ShellState& shell_;
  uint64_t generation_;
  std::shared_ptr<PageChannel> channel_;
  ChannelIndexes indexes_;
  std::map<uint64_t, std::string> bodies_;
  std::string reply_token_;
  std::shared_ptr<PageChannel> replies_;
};

// The bodies a request named but no call writes (a refused or unknown command): ended at once, so
// the page's reads end.
void end_unused_bodies(ShellState& s, const PendingRequest& req) {
  if (!s.page_channel) return;
  for (const auto& [id, token] : req.body_channels) s.page_channel->send('E', token, {});
}

}  // namespace

// ---- Command transport

void send_reply(const ReplyTo& to, const CommandResult& result) {
  send_reply_text(to, reply_text(result));
}

namespace {

// After a large reply the pieces it was built from (a long chat's records, freed on the thread
// that read them) leave free pages inside the heaps; they go back to the system a moment later,
// once that thread has let go of them too.
gboolean trim_heaps(gpointer pending) {
  malloc_trim(0);
  *static_cast<bool*>(pending) = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void trim_heaps_soon() {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_timeout_add(250, trim_heaps, &pending);
}

namespace {

// A large reply for a page that reads bodies goes on its replies' socket under the token the page
// chose, written by that socket's thread; the script reply only names it. The text is never turned into
// a script string on this thread.
void send_reply_or_body(ShellState& s, const ReplyTo& to, std::string text, const std::string& token) {
  // The reply is on the replies' socket: a call from the channel waits for that record alone, one
  // that came as a script message is told its name.
  auto name_the_body = [&] {
    if (!to.channel) send_reply_text(to, "{\"body\":\"" + token + "\"}");
  };
  const bool tape_sent = text == page::tape::kReplyTapeSent;
  // A reply written as a tape is for the page's extension alone (asked for only when the page
  // has the replies' socket).
  const bool tape = !tape_sent && text.starts_with(page::tape::kReplyOpening);
  const bool has_socket = !token.empty() && s.page_replies;
  const bool large = !tape_sent && !tape && has_socket && text.size() >= kLargeReplyBytes &&
                     text.starts_with("{\"ok\":true");
#ifdef VELMORA_TEST_HOOKS
  if (tape_sent || tape) log_command_for_tests("(tape) reply");
  else if (large) log_command_for_tests("(body) reply");
#endif
  if (tape_sent) return name_the_body();  // the command wrote the tape itself
  if (tape || large) {
    if (has_socket && s.page_replies->send(tape ? 'V' : 'R', token, std::move(text))) return name_the_body();
    text = reply_text(std::unexpected(std::string("the page that asked is gone")));
  }
  send_reply_text(to, std::move(text));
}

}  // namespace

void send_reply_text(const ReplyTo& to, std::string text) {
  if (to.channel) {
    // Queued for the channel's thread; a page that left gets nothing.
    to.channel->send('A', to.token, std::move(text));
    return;
  }
  JSCValue* value = jsc_value_new_string(to.context, text.c_str());
  const bool large = text.size() >= (1u << 20);
  std::string().swap(text);
  webkit_script_message_reply_return_value(to.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(to.reply);
  g_object_unref(to.context);
  if (large) trim_heaps_soon();
}

namespace {

void drain_requests(ShellState& s);

void handle_request(ShellState& s, PendingRequest req) {
  const auto* entry = s.command_table_view ? s.command_table_view->find(req.command) : nullptr;
  if (req.command.starts_with("plugin:")) {
    // A built-in that a module provides (self-update) runs as that module's command once the
    // permission table grants it; the others are the shell's own.
    if (!entry || !s.config.allows(req.command, "main")) {
      end_unused_bodies(s, req);
      auto result = handle_builtin(s, req.command, req.args);
      send_reply(req.to, result);
      return;
    }
  }
  if (!entry) {
    end_unused_bodies(s, req);
    send_reply(req.to, std::unexpected("Command " + req.command + " not found"));
    return;
  }
  auto sink = std::make_shared<PageChannelSink>(s, s.page_generation.load(), s.page_channel);
  for (const auto& [id, token] : req.body_channels) sink->attach_body(id, token);
  const bool takes_tapes = !req.reply_token.empty() && s.page_replies;
  if (takes_tapes) sink->take_reply_tapes(req.reply_token, s.page_replies);
  const bool is_sync = entry && entry->mode == CommandMode::Sync;
  // A queued command holds the next request back until its reply, as a sync one does, but the
  // main loop runs meanwhile.
  const bool is_queued = entry && entry->mode == CommandMode::Queued;
  // Channel arguments are registered with the sink so that their end mark follows the reply.
  if (const Json* obj = std::get_if<Json>(&req.args))
    for (uint64_t id : channel_ids(*obj)) sink->touch(id);
  ReplyTo to = req.to;
  std::string reply_token = req.reply_token;
  const std::string name = req.command;
  if (is_sync || is_queued) s.sync_running = true;
  // The reply's text is written where the command ran (off the main thread unless it is sync).
  bool handled = s.dispatcher->dispatch(CommandRequest{
      name, std::move(req.args), sink, nullptr, [](const CommandResult& r) { return reply_text(r); },
      [shell = &s, to, sink, is_queued, name, reply_token](std::string text) {
        send_reply_or_body(*shell, to, std::move(text), reply_token);
#ifdef VELMORA_TEST_HOOKS
        note_bench_reply(name);
#endif
        sink->close_all();
        if (is_queued) {
          shell->sync_running = false;
          drain_requests(*shell);
        }
      },
      [](bridge::TextResult r) { return reply_text_of_json(std::move(r)); },
      // A page that reads replies through the extension gets a tape where the command writes one.
      !takes_tapes ? std::function<std::string(bridge::TextResult)>() : [](bridge::TextResult r) {
        if (r && (r->starts_with(page::tape::kReplyOpening) || *r == page::tape::kReplyTapeSent)) return std::move(*r);
        return reply_text_of_json(std::move(r));
      }});
  if (is_sync || (is_queued && !handled)) s.sync_running = false;
  if (!handled) {
    sink->close_all();
    send_reply(to, std::unexpected("Command " + name + " not found"));
  }
}

void drain_requests(ShellState& s) {
  if (s.draining) return;
  s.draining = true;
  while (!s.sync_running && !s.queued.empty()) {
    auto req = std::move(s.queued.front());
    s.queued.pop_front();
    handle_request(s, std::move(req));
  }
  s.draining = false;
}

}  // namespace

bool from_embedded_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && page::is_origin_page(uri, config::kOrigin);
}

namespace {

// A string property of the message, or "" when it has none.
std::string string_property(JSCValue* message, const char* name) {
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::string out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// A binary payload the page sent as an array of byte values.
Bytes bytes_of(const Json& arr) {
  Bytes body;
  if (arr.is_array()) {
    body.reserve(arr.size());
    for (const auto& b : arr) body.push_back(static_cast<uint8_t>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
  }
  return body;
}

// The page's arguments as JSON text: nesting past the limit is refused before a tree exists (its
// copies and writers would otherwise recurse as deep as the page likes). True when refused.
bool read_args_text(PendingRequest& req, const char* text) {
  const bool too_deep = core::json_nests_deeper_than(text);
  req.args = too_deep ? Json::object() : bridge::read_call_args(text ? text : "");
  return too_deep;
}

// What every call passes, whichever way it came, once its sender was checked.
void admit(ShellState& s, PendingRequest req, bool too_deep) {
  if (!valid_body_token(req.reply_token)) req.reply_token.clear();
  // A page that reads bodies without a channel (can only be a page that is going): its reads end
  // with the call.
  if ((!req.body_channels.empty() || !req.reply_token.empty()) && (!s.page_channel || !s.page_channel->open())) {
    send_reply_text(req.to, "{\"ok\":false,\"error\":\"the page's channel to the program is closed\",\"unread\":true}");
    return;
  }
  if (too_deep) {
    end_unused_bodies(s, req);
    send_reply(req.to, std::unexpected("invalid args for command `" + req.command + "`: " + std::string(core::kJsonTooDeep)));
    return;
  }
#ifdef VELMORA_TEST_HOOKS
  if (finish_bench(req)) return;
  log_command_for_tests(req.command);
  for (size_t i = 0; i < req.body_channels.size(); ++i) log_command_for_tests("(body) channel");
#endif
  s.queued.push_back(std::move(req));
  drain_requests(s);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer owner) {
  auto& s = *static_cast<ShellState*>(owner);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  ReplyTo to{reply, context};
  // Only the main window's page on the embedded origin may call; the bridge script is injected
  // into the top frame only, and other frames are never loaded.
  bool from_bridge = false;
  if (s.web_view && from_embedded_page(s.web_view) && jsc_value_is_object(message))
    from_bridge = !s.bridge_secret.empty() && s.bridge_secret == string_property(message, "secret");
  if (!from_bridge) {
    send_reply(to, std::unexpected(std::string("commands are only accepted from the application's window")));
    return TRUE;
  }
  PendingRequest req{{}, Json::object(), to};
  bool too_deep = false;
  req.command = string_property(message, "cmd");
  req.body_channels = body_channels(string_property(message, "streams"));
  req.reply_token = string_property(message, "reply");
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  if (jsc_value_is_array(bytes)) {
    char* text = jsc_value_to_json(bytes, 0);
    req.args = bytes_of(core::parse_json_or_discarded<Json>(text ? text : "[]"));
    g_free(text);
  } else {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_string(args)) {
      char* text = jsc_value_to_string(args);
      too_deep = read_args_text(req, text);
      g_free(text);
    }
    g_object_unref(args);
  }
  g_object_unref(bytes);
  admit(s, std::move(req), too_deep);
  return TRUE;
}

}  // namespace

void take_channel_call(ShellState& s, std::string_view text) {
  const Json message = core::parse_json_or_discarded<Json>(text);
  auto field = [&message](const char* name) {
    auto it = message.is_object() ? message.find(name) : message.end();
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Only the bridge of the current document holds the channel; its calls carry the run's secret
  // as the script messages do, and each names the token its answer goes under.
  const std::string token = field("reply");
  if (!s.page_channel || !valid_body_token(token)) return;
  ReplyTo to{nullptr, nullptr, s.page_channel, token};
  if (!s.web_view || !from_embedded_page(s.web_view) || s.bridge_secret.empty() || field("secret") != s.bridge_secret) {
    send_reply(to, std::unexpected(std::string("commands are only accepted from the application's window")));
    return;
  }
  PendingRequest req{field("cmd"), Json::object(), to};
  req.body_channels = body_channels(field("streams"));
  req.reply_token = token;
  bool too_deep = false;
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array())
    req.args = bytes_of(*bytes);
  else
    too_deep = read_args_text(req, field("args").c_str());
  admit(s, std::move(req), too_deep);
}

void connect_transport(ShellState& s, WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmora", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message), &s);
}

}  // namespace velmora::shell
