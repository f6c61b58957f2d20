/*
 * Builds the text the program hands to the page and parses what the page writes back. Replies go
 * through one of two builders, which share the same opening and closing and differ in whether the
 * value is already JSON text. Channel messages become records of kind 'C' or 'J', and the calls
 * arriving on the socket are cut out of a byte buffer that the caller keeps between reads. Only
 * the message numbering at the end holds state, under its own mutex; the rest works on its
 * arguments alone.
 */
#include "shell/page_messages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "velmora/core/json_dump.hpp"

namespace velmora::shell {

using bridge::Json;

std::string script_safe(std::string s) {
  // Both separators, U+2028 and U+2029, start with these two bytes, so text without them is
  // returned unscanned.
  if (s.find("\xe2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
    } else if (s.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string json_for_script(const Json& value) {
  // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
  return script_safe(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace {

std::string failure_reply(const std::string& error) {
  return Json{{"ok", false}, {"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` holds the opening of a success reply and its value; closes it.
std::string finish_reply(std::string text) {
  // Closes the object that kReplyOpening began, so failure replies must not come through here.
  text += '}';
  // A long chat's messages: the page reads the reply as one string, held at one byte per
  // character only when it is all ASCII.
  if (text.size() >= kLargeReplyBytes) core::escape_non_ascii_if_smaller(text);
  return text;
}

constexpr std::string_view kReplyOpening = "{\"ok\":true,\"value\":";

}  // namespace

std::string reply_text(const bridge::CommandResult& result) {
  if (!result) return failure_reply(result.error());
  std::string text(kReplyOpening);
  bridge::append_result_text(text, *result);
  return finish_reply(std::move(text));
}

std::string reply_text_of_json(bridge::TextResult result) {
  if (!result) return failure_reply(result.error());
  // In place: the value's text is megabytes, usually with room before it is full.
  std::string text = std::move(*result);
  text.insert(0, kReplyOpening);
  return finish_reply(std::move(text));
}

std::string page_callback_script(uint64_t callback_id, const std::string& payload_json) {
  // The && guard makes this a no-op on a page without the bridge object. The payload is pasted in
  // unquoted, so it must already be a valid script expression.
  return "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.__run(" + std::to_string(callback_id) + "," +
         payload_json + ")";
}

std::vector<uint64_t> channel_ids(const Json& args) {
  std::vector<uint64_t> ids;
  if (!args.is_object()) return ids;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!it.value().is_string()) continue;
    const auto& text = it.value().get_ref<const std::string&>();
    if (!text.starts_with("__CHANNEL__:")) continue;
    char* end = nullptr;
    unsigned long long id = std::strtoull(text.c_str() + 12, &end, 10);
    // 12 is the length of the prefix. "__CHANNEL__:7" gives 7, while "__CHANNEL__:" and
    // "__CHANNEL__:7x" are left out.
    if (end && *end == '\0' && end != text.c_str() + 12) ids.push_back(id);
  }
  return ids;
}

bool valid_body_token(std::string_view token) {
  return token.size() == 32 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::pair<uint64_t, std::string>> body_channels(std::string_view text) {
  std::vector<std::pair<uint64_t, std::string>> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = item.find(':');
    // A 64-bit id has at most 20 digits; a 20-digit one that still overflows is refused by
    // from_chars below.
    if (colon == std::string_view::npos || colon == 0 || colon > 20) continue;
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + colon, id);
    if (ec != std::errc() || end != item.data() + colon) continue;
    std::string_view token = item.substr(colon + 1);
    if (valid_body_token(token)) out.emplace_back(id, std::string(token));
  }
  return out;
}

namespace {

// A chunk event's text: {"type": "chunk", "data": <text>} and nothing else.
const std::string* chunk_text(const Json& message) {
  // Exactly two members: a chunk with a further field goes as 'J', which keeps that field.
  if (!message.is_object() || message.size() != 2) return nullptr;
  auto type = message.find("type");
  auto data = message.find("data");
  if (type == message.end() || data == message.end() || !type->is_string() || *type != "chunk" || !data->is_string())
    return nullptr;
  return &data->get_ref<const std::string&>();
}

}  // namespace

BodyRecord body_record(const Json& message) {
  if (const std::string* text = chunk_text(message)) return {'C', *text};
  BodyRecord record{'J', {}};
  core::append_for_script(record.payload, message);
  return record;
}

BodyRecord body_record(Json&& message) {
  if (chunk_text(message)) return {'C', std::move(message["data"].get_ref<std::string&>())};
  return body_record(std::as_const(message));
}

bool take_calls(std::string& in, const std::function<void(std::string_view)>& take) {
  size_t at = 0;
  bool ok = true;
  while (in.size() - at >= 4) {
    size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<size_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    // Tested before asking whether the call is complete, so an overlong claim fails at once
    // instead of buffering towards it.
    if (length > kLongestCall) {
      ok = false;
      break;
    }
    if (in.size() - at - 4 < length) break;
    // The view points into `in`: `take` must copy what it keeps and leave `in` alone.
    take(std::string_view(in).substr(at + 4, length));
    at += 4 + length;
  }
  // Erased once after the loop, so many small calls don't each shift the buffer.
  in.erase(0, at);
  return ok;
}

void ChannelIndexes::touch(uint64_t channel_id) {
  std::lock_guard lock(mutex_);
  // Leaves a channel that already has a number as it is.
  next_index_.try_emplace(channel_id, 0);
}

uint64_t ChannelIndexes::next(uint64_t channel_id) {
  std::lock_guard lock(mutex_);
  // An unseen channel starts at 0. After three messages (0, 1, 2) the stored value is 3, which is
  // the end mark.
  return next_index_[channel_id]++;
}

std::map<uint64_t, uint64_t> ChannelIndexes::ends() {
  std::lock_guard lock(mutex_);
  // A copy made under the lock; messages numbered later don't show in it.
  return next_index_;
}

}  // namespace velmora::shell
