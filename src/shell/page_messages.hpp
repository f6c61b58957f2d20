#pragma once
// What the command transport writes for the page, without any GTK or WebKit type: the reply
// text, the script that runs a page callback, the channel ids a call's arguments name, and the
// per-channel message numbering.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "page_rules.hpp"

namespace velmora::shell {

// JSON text is a valid script expression; the two line separators older engines refuse in a
// script are escaped.
std::string script_safe(std::string text);
std::string json_for_script(const bridge::Json& value);

// The reply the page's invoke() receives: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
// From this size on, its non-ASCII characters are written as escapes where that is smaller for
// the page (core::escape_non_ascii_if_smaller).
inline constexpr size_t kLargeReplyBytes = 64 * 1024;
std::string reply_text(const bridge::CommandResult& result);
// The same reply around a value already written as JSON text.
std::string reply_text_of_json(bridge::TextResult result);

// The script that hands `payload_json` to the page callback `callback_id`.
std::string page_callback_script(uint64_t callback_id, const std::string& payload_json);

// The ids of the "__CHANNEL__:<id>" arguments among a call's top-level arguments.
std::vector<uint64_t> channel_ids(const bridge::Json& args);

// A body the page reads from its channel (page_channel.hpp) instead of receiving it as script: a
// call's channel messages, and a large reply. Its name, chosen by the page: 32 lowercase hex digits.
bool valid_body_token(std::string_view token);

// The channels whose messages a request asks to read as bodies: "<channel id>:<token>" items
// separated by commas. Malformed items are left out.
std::vector<std::pair<uint64_t, std::string>> body_channels(std::string_view text);

// One channel message as a record of its body: a chunk event ({"type":"chunk","data":<text>})
// is kind 'C' with its text as it is (already whole UTF-8 characters), any other message kind
// 'J' with its JSON text.
struct BodyRecord {
  char kind;
  std::string payload;
};
BodyRecord body_record(const nlohmann::ordered_json& message);
// The same, the chunk's text moved out of `message`.
BodyRecord body_record(nlohmann::ordered_json&& message);

// The calls the bridge writes on the page channel: each a 4-byte little-endian length and its
// JSON text. Hands every whole call in `in` to `take` and leaves the rest (a call cut between two
// reads) in `in`; false, with nothing taken from the offending call on, when a call claims to be
// longer than kLongestCall.
inline constexpr size_t kLongestCall = page::kLongestCall;
bool take_calls(std::string& in, const std::function<void(std::string_view)>& take);

// Numbers the messages of a call's channels from 0 and, once the call replied, gives each
// channel's end mark (the index after its last message). Any thread.
class ChannelIndexes {
 public:
  // A channel is known once its argument is decoded, even before its first message.
  void touch(uint64_t channel_id);
  uint64_t next(uint64_t channel_id);
  // Every known channel with the index of its end mark.
  std::map<uint64_t, uint64_t> ends();

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> next_index_;
};

}  // namespace velmora::shell
