#include "shell/page_messages.hpp"

#include <cstdlib>

#include "velmora/core/json_dump.hpp"

namespace velmora::shell {

using bridge::Json;

std::string script_safe(std::string s) {
  if (s.find("\xe2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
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
  return script_safe(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string reply_text(const bridge::CommandResult& result) {
  if (!result) return Json{{"ok", false}, {"error", result.error()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string text = "{\"ok\":true,\"value\":";
  bridge::append_result_text(text, *result);
  text += '}';
  // A long chat's messages: the page reads the reply as one string, held at one byte per
  // character only when it is all ASCII.
  if (text.size() >= kLargeReplyBytes) core::escape_non_ascii_if_smaller(text);
  return text;
}

std::string page_callback_script(uint64_t callback_id, const std::string& payload_json) {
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
    if (end && *end == '\0' && end != text.c_str() + 12) ids.push_back(id);
  }
  return ids;
}

void ChannelIndexes::touch(uint64_t channel_id) {
  std::lock_guard lock(mutex_);
  next_index_.try_emplace(channel_id, 0);
}

uint64_t ChannelIndexes::next(uint64_t channel_id) {
  std::lock_guard lock(mutex_);
  return next_index_[channel_id]++;
}

std::map<uint64_t, uint64_t> ChannelIndexes::ends() {
  std::lock_guard lock(mutex_);
  return next_index_;
}

}  // namespace velmora::shell
