/*
 * Runs the page's commands and turns their values into reply text or tape. A request enters at
 * dispatch, which finds the command's entry, wraps the arguments in a Call and picks a route: text
 * or tape written by the command's own handler, or a JSON value. Handlers read their arguments
 * through the Call, whose lookup also reports those that could not be read. Sync commands reply
 * before dispatch returns; the others run on the blocking pool and reply through post_to_main.
 * Dispatch runs handlers inside run_guarded, so an exception they throw becomes failure text.
 */
#include "bridge/bridge.hpp"

#include "value_tape.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/text.hpp"

namespace velmora::bridge {

// The compact text with invalid UTF-8 replaced, written by the fast writer (a long chat's
// messages are megabytes of string text; the JSON library's escaping took most of the reply's time).
void append_result_text(std::string& out, const Json& value) { core::append_for_script(out, value); }

namespace {

// Writes depth first: a list or object puts its count, then its members. A false from deep inside
// leaves the part already written in `out`, so the caller has to cut it off.
bool put_tape(std::string& out, const Json& v, size_t depth) {
  namespace tape = page::tape;
  // The outermost value is at depth 0, so a value nested kMostDepth levels down is the first one
  // refused. This also bounds the recursion.
  if (depth >= tape::kMostDepth) return false;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      tape::put_null(out);
      return true;
    case Json::value_t::boolean:
      tape::put_bool(out, v.get<bool>());
      return true;
    // Integers beyond 2^53 may be rounded here: 9007199254740993 goes out as 9007199254740992.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // As the page's JSON.parse reads the number's text: a double.
      tape::put_number(out, v.get<double>());
      return true;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Invalid UTF-8 refuses the whole tape, unlike the text form, which replaces it.
      if (s.size() > UINT32_MAX || !core::is_valid_utf8(s)) return false;
      tape::put_string(out, s);
      return true;
    }
    case Json::value_t::array:
      if (v.size() > UINT32_MAX) return false;
      tape::put_array(out, static_cast<uint32_t>(v.size()));
      for (const auto& item : v)
        if (!put_tape(out, item, depth + 1)) return false;
      return true;
    case Json::value_t::object:
      if (v.size() > UINT32_MAX) return false;
      tape::put_object(out, static_cast<uint32_t>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == tape::kForbiddenKey || it.key().size() > UINT32_MAX || !core::is_valid_utf8(it.key()))
          return false;
        tape::put_key(out, it.key());
        if (!put_tape(out, it.value(), depth + 1)) return false;
      }
      return true;
    case Json::value_t::binary:
      return false;
  }
  return false;
}

}  // namespace

// Remembers the length on entry, so a refused value is cut off while what `out` held before, such
// as a reply's envelope, stays.
bool append_value_tape(std::string& out, const Json& value) {
  const size_t size = out.size();
  if (put_tape(out, value, 0)) return true;
  out.resize(size);
  return false;
}

std::string result_text(const Json& value) {
  std::string out;
  append_result_text(out, value);
  return out;
}

std::string Call::invalid_args(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::string Call::missing_key(std::string_view key) const {
  return "command " + command_ + " missing required key " + std::string(key);
}

std::string Call::state_not_managed(std::string_view key) const {
  return "state not managed for field `" + std::string(key) + "` on command `" + command_ +
         "`. You must call `.manage()` before using this command";
}

// Has three outcomes: an error, nullptr for an absent key, or a pointer to the value. The pointer
// leads into args_, so it must not outlive this Call.
std::expected<const Json*, std::string> Call::lookup(std::string_view key) const {
  if (std::holds_alternative<Bytes>(args_)) {
    return std::unexpected(invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  const Json& obj = std::get<Json>(args_);
  // Arguments the page sent that could not be read hold the reason (read_call_args).
  auto reason = [](const Json& v) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
  };
  if (obj.is_binary()) return std::unexpected(invalid_args(key, reason(obj)));
  // Arguments that are, say, a list or null count as having no keys: an optional argument is then
  // empty and a required one reports its missing key.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (it->is_binary()) return std::unexpected(invalid_args(key, reason(*it)));
  return &*it;
}

std::expected<Channel, std::string> Call::channel(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(invalid_args(key, missing_key(key)));
  const Json& v = **raw;
  // This text stands alone, without the usual "invalid args" wrapper.
  auto bad = [&] {
    return "invalid channel value `" + (v.is_string() ? v.get<std::string>() : v.dump()) +
           "`, expected a string in the `__CHANNEL__:ID` format";
  };
  if (!v.is_string()) return std::unexpected(bad());
  const std::string& s = v.get_ref<const std::string&>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  // Twenty digits are enough for the largest 64-bit id, 18446744073709551615. The bare prefix
  // without digits is refused too.
  if (!s.starts_with(prefix) || s.size() == prefix.size() || s.size() > prefix.size() + 20) return std::unexpected(bad());
  uint64_t id = 0;
  for (char c : s.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::unexpected(bad());
    uint64_t next = id * 10 + uint64_t(c - '0');
    // Catches a wrapped multiplication. For 18446744073709551616, id is 1844674407370955161 before
    // the last digit and next wraps to 0; 0 / 10 differs from id, so the text is refused.
    if (next / 10 != id) return std::unexpected(bad());
    id = next;
  }
  return Channel(id, sink_);
}

void CommandTable::add(std::string name, CommandMode mode, CommandHandler handler) {
  entries_.insert_or_assign(std::move(name), Entry{mode, std::move(handler)});
}

void CommandTable::add_ordered(std::string name, OrderedHandler handler) {
  // Called directly (tests, or a caller without a dispatcher), both parts run one after the other.
  CommandHandler whole = [handler](Call& call) -> CommandResult { return handler(call)(); };
  // The Async mode and the empty text handlers matter: dispatch tests for a text route and for
  // Sync first, and either would bypass the ordered handler.
  entries_.insert_or_assign(std::move(name), Entry{CommandMode::Async, std::move(whole), nullptr, nullptr, std::move(handler)});
}

void CommandTable::add_text(std::string name, CommandMode mode, TextHandler handler, TextHandler tape_handler) {
  // Captures a copy, since `handler` itself is moved into the entry below. The value is parsed
  // from the text form, not the tape; a parse exception is left to run_guarded.
  CommandHandler as_value = [handler](Call& call) -> CommandResult {
    auto text = handler(call);
    if (!text) return std::unexpected(text.error());
    return Json::parse(*text);
  };
  entries_.insert_or_assign(std::move(name),
                            Entry{mode, std::move(as_value), std::move(handler), std::move(tape_handler)});
}

// The pointer stays good until the entry is erased, as map nodes do not move; registering the same
// name again changes the entry in place.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

namespace {

// The body's value or failure; an exception becomes the command's failure text.
template <class Handler>
auto run_guarded(const Handler& handler, Call& call) -> decltype(handler(call)) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("command ") + call.command() + " failed: " + e.what());
  } catch (...) {
    return std::unexpected(std::string("command ") + call.command() + " failed");
  }
}

}  // namespace

// On false, neither reply function has been called, so answering the page is left to the caller.
bool Dispatcher::dispatch(CommandRequest request) {
  const auto* entry = table_.find(request.name);
  if (!entry) return false;
  // Shared, because the pool's job still needs the call after dispatch has returned.
  auto call = std::make_shared<Call>(request.name, std::move(request.args), app_, states_, request.channels);
  const bool rendered = request.render && request.reply_text;
  // The reply's text written around the value's own text (or tape): the value is never built.
  const bool tape = entry->tape_handler && request.render_tape;
  // The tape wins when both the command and the request support it; otherwise render_text is
  // needed. With neither, the command falls through to its plain handler, which parses the text
  // into a value.
  if (rendered && entry->text_handler && (tape || request.render_text)) {
    auto run = [handler = tape ? entry->tape_handler : entry->text_handler, call,
                render = std::move(tape ? request.render_tape : request.render_text)] {
      return render(run_guarded(handler, *call));
    };
    if (entry->mode == CommandMode::Sync) {
      request.reply_text(run());
      return true;
    }
    // The returned future is dropped. It comes from a promise, so dropping it does not wait for
    // the job.
    Runtime::global().spawn_blocking([run = std::move(run), reply = std::move(request.reply_text)]() mutable {
      // Held by pointer, so copying the posted job does not copy a text that may be megabytes
      // long.
      auto text = std::make_shared<std::string>(run());
      Runtime::global().post_to_main([reply = std::move(reply), text]() mutable { reply(std::move(*text)); });
    });
    return true;
  }
  if (entry->mode == CommandMode::Sync) {
    if (rendered) request.reply_text(request.render(run_guarded(entry->handler, *call)));
    else request.reply(run_guarded(entry->handler, *call));
    return true;
  }
  // Async and queued alike: the body (and the reply's text, when asked for) on the blocking
  // pool, the reply on the main thread.
  auto handler = entry->handler;
  if (entry->ordered) {
    // The first part here, in request order; its failure is the command's.
    std::function<CommandResult()> rest;
    // Success is only marked by a null value here; the real result comes from `rest`. If the first
    // part fails or throws, `rest` stays empty.
    auto first = run_guarded(
        [&](Call& c) -> CommandResult {
          rest = entry->ordered(c);
          return nullptr;
        },
        *call);
    handler = [first = std::move(first), rest = std::move(rest)](Call& c) -> CommandResult {
      // A failure of the first part is returned from the pool job rather than replied at once, so
      // it takes the same way back to the main thread as a result.
      if (!first) return first;
      return run_guarded([&](Call&) { return rest(); }, c);
    };
  }
  if (rendered) {
    Runtime::global().spawn_blocking(
        [handler, call, render = std::move(request.render), reply = std::move(request.reply_text)]() mutable {
          auto text = std::make_shared<std::string>(render(run_guarded(handler, *call)));
          Runtime::global().post_to_main([reply = std::move(reply), text]() mutable { reply(std::move(*text)); });
        });
    return true;
  }
  Runtime::global().spawn_blocking([handler, call, reply = std::move(request.reply)]() mutable {
    auto result = std::make_shared<CommandResult>(run_guarded(handler, *call));
    Runtime::global().post_to_main([reply = std::move(reply), result]() mutable { reply(std::move(*result)); });
  });
  return true;
}

}  // namespace velmora::bridge
