#pragma once
// The command bridge: the table of the program's own commands, argument decoding with the
// texts the interface matches, and the dispatcher that runs each command on its thread and
// replies exactly once.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/app.hpp"
#include "bridge/channel.hpp"
#include "bridge/runtime.hpp"
#include "bridge/state.hpp"
#include "velmora/core/json_read.hpp"
#include "velmora/core/try.hpp"

namespace velmora::bridge {

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;
using Bytes = std::vector<uint8_t>;

// The JSON text of a command's result as the page receives it (keys in the order written);
// the append form writes it after what `out` holds (a reply's envelope) without a copy.
std::string result_text(const Json& value);
void append_result_text(std::string& out, const Json& value);
// `value` as a value tape (value_tape.hpp); false, with `out` as it was, for a value that cannot
// be one (an object with the key "__proto__", a string or list longer than a tape holds).
bool append_value_tape(std::string& out, const Json& value);

// The page's arguments from their JSON text. A text the JSON reader takes whole is read as it is;
// otherwise a lone surrogate escape reads as U+FFFD (as the page's own encoder writes one), and
// each member of the object is read on its own: one that still does not read (a number out of
// range) is held as the reason why, which the command's decoding of that argument reports. A text
// that is no object at all holds its reason in place of the object.
Json read_call_args(std::string_view text);

// One call of a command: the name, the arguments as sent, and what the bridge injects.
class Call {
 public:
  using Args = std::variant<Json, Bytes>;

  Call(std::string command, Args args, const AppHandle* app, StateTable* states,
       std::shared_ptr<ChannelSink> sink)
      : command_(std::move(command)), args_(std::move(args)), app_(app), states_(states), sink_(std::move(sink)) {}

  const std::string& command() const { return command_; }
  const AppHandle& app() const { return *app_; }

  // The managed state object of type T; `key` is the argument's name in the command's
  // parameter list (always "state" here).
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view key = "state") const {
    auto obj = states_ ? states_->get<T>() : nullptr;
    if (!obj) return std::unexpected(state_not_managed(key));
    return obj;
  }

  // A sent argument: std::string, bool, int32_t, int64_t, uint64_t, std::vector<std::string>,
  // Json (any value, null included), each optionally wrapped in std::optional (absent or
  // null gives std::nullopt). Records: any T with
  //   static std::expected<T, std::string> from_json(const Json&).
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto raw = lookup(key);
    if (!raw) return std::unexpected(raw.error());
    const Json* v = *raw;
    if constexpr (core::is_optional_v<T>) {
      if (!v || v->is_null()) return T{};
      auto inner = decode<typename T::value_type>(*v, key);
      if (!inner) return std::unexpected(inner.error());
      return T{std::move(*inner)};
    } else {
      if (!v) return std::unexpected(invalid_args(key, missing_key(key)));
      return decode<T>(*v, key);
    }
  }

  // Sends the call's reply as a tape straight to the calling page (see ChannelSink); the command
  // then returns kReplyTapeSent. False when the caller does not take replies so.
  bool send_reply_tape(ChannelSink::ReplyTape tape) const { return sink_ && sink_->send_reply_tape(std::move(tape)); }

  // A per-call event channel sent as "__CHANNEL__:<id>".
  std::expected<Channel, std::string> channel(std::string_view key) const;

  Runtime& runtime() const { return Runtime::global(); }

  // Texts of the bridge's own failures.
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  std::string missing_key(std::string_view key) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  // nullptr when the key is absent; an error for a byte-body request.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> decode(const Json& v, std::string_view key) const {
    std::expected<T, std::string> r = [&]() -> std::expected<T, std::string> {
      if constexpr (requires { T::from_json(v); }) {
        return T::from_json(v);
      } else {
        return core::read_json<T>(v);
      }
    }();
    if (!r) return std::unexpected(invalid_args(key, r.error()));
    return r;
  }

  std::string command_;
  Args args_;
  const AppHandle* app_;
  StateTable* states_;
  std::shared_ptr<ChannelSink> sink_;
};

// Sync: runs on the main thread before the next request is read. Async: runs as a task.
// Queued: runs as a task, but the next request is read only after its reply, so its replies keep
// the order of a sync command while the window goes on running (for work that can wait on
// something outside, such as the secret store behind an unlock prompt).
enum class CommandMode { Sync, Async, Queued };
using CommandHandler = std::function<CommandResult(Call&)>;
// A command whose value is written as JSON text where it runs (a long chat's message list is
// megabytes, written straight from the file's bytes without building the value first).
using TextResult = std::expected<std::string, std::string>;
using TextHandler = std::function<TextResult(Call&)>;
// An async command in two parts: the first runs where the request is dispatched (the main
// thread, in the order the page sent its requests) and returns the rest, which runs as a task.
using OrderedHandler = std::function<std::function<CommandResult()>(Call&)>;

class CommandTable {
 public:
  struct Entry {
    CommandMode mode;
    CommandHandler handler;
    TextHandler text_handler;  // for commands that write their value as text; `handler` then parses it
    // Optional, for such a command: its value written as a value tape (value_tape.hpp) for a page
    // that reads replies through the web-process extension.
    TextHandler tape_handler;
    // Optional, for an async command: its first part (see `OrderedHandler`).
    OrderedHandler ordered;
  };
  // Registers (or replaces) a command.
  void add(std::string name, CommandMode mode, CommandHandler handler);
  // Registers an async command whose first part runs in request order (`OrderedHandler`).
  void add_ordered(std::string name, OrderedHandler handler);
  void add_text(std::string name, CommandMode mode, TextHandler handler, TextHandler tape_handler = nullptr);
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// One request from the page.
struct CommandRequest {
  std::string name;
  Call::Args args;
  std::shared_ptr<ChannelSink> channels;  // the calling page's channels
  // Receives exactly one reply: the JSON value, or the failure text.
  std::function<void(CommandResult)> reply;
  // Optional, in place of `reply`: the reply written as text where the body ran (off the main
  // thread for async and queued commands; a long chat's messages are megabytes of text), then
  // handed over on the main thread.
  std::function<std::string(const CommandResult&)> render;
  std::function<void(std::string)> reply_text;
  // Optional, beside `render`: the reply written around a value already written as JSON text.
  std::function<std::string(TextResult)> render_text;
  // Optional, beside `render_text`: the reply written around a value written as a value tape,
  // used for a command that has a tape handler.
  std::function<std::string(TextResult)> render_tape;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, const AppHandle* app, StateTable* states)
      : table_(std::move(table)), app_(app), states_(states) {}
  // False when the name is not one of ours (the shell then answers "Command <name> not found").
  // Sync commands run inline; async and queued ones on the runtime, replying through the main
  // thread (holding back the next request until a queued command replied is the caller's part).
  bool dispatch(CommandRequest request);

 private:
  CommandTable table_;
  const AppHandle* app_;
  StateTable* states_;
};

}  // namespace velmora::bridge
