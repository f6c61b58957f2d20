#pragma once
// The text of a message that the page stores again and again while a reply streams.
//
// An update may carry only what was added since the page's last update of that message: the
// program keeps the message's text as the updates built it up, and an update that adds to it
// names the length it follows (`at`, in UTF-16 code units, as the page counts) and the digest
// of the text with the addition. One that does not follow the kept text (an update lost,
// repeated or out of order, or a kept text dropped) is refused and changes nothing; the page
// then sends the whole text. An update without `at` is the whole text and is kept as it is.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::markdown_chat {

// The refusal of an addition that does not follow the kept text (the page knows it by this text).
inline constexpr std::string_view kUpdateDoesNotFollow = "the message's text is not the one this update follows";

// The digest of a text as the page computes it: FNV-1a (32 bits) over its UTF-16 code units,
// as eight lower-case hex digits.
std::string text_digest(std::string_view utf8);

// The message's whole text after an update (`chat_key` compared ignoring ASCII case): `content`
// itself, or with `at` the kept text with `content` added, checked against `digest`. Called in
// the order the page sent its updates; keeps the text for the next update of the message.
std::expected<std::string, std::string> text_after_update(std::string_view chat_key, std::string_view message_id,
                                                          std::string content, std::optional<int64_t> at,
                                                          const std::optional<std::string>& digest);

// How many messages' texts are kept at most (the oldest goes first).
inline constexpr size_t kKeptTexts = 4;

}  // namespace velmora::markdown_chat
