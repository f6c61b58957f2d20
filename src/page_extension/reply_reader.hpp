#pragma once
// The replies' reader. One thread per document reads the replies' socket. A reply of JSON text
// ('R') is read whole and made an engine string there; the main loop only parses it. A reply
// written as a tape ('V', value_tape.hpp) is read as it arrives (reply_framing.hpp): each whole
// item becomes a step of the value's build and each string an engine string, made beside the
// thread; the strings go to the main loop in batches while the rest is on its way, and become
// the page's there (the one copy the engine makes); at the end the page's bridge builds the value
// from the steps, without a JSON parse.
#include <glib.h>
#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "page_link.hpp"
#include "reply_framing.hpp"
#include "socket_reader.hpp"
#include "string_making.hpp"

namespace velmora::page {

// Strings go to the main loop in batches of a whole number of the page's lists (kStringChunk).
inline constexpr size_t kStringChunk = 256;
inline constexpr size_t kStringBatch = 4 * kStringChunk;

// What the thread hands the main loop for a reply: its strings made since the last batch, and,
// once the reply is whole, the rest: a tape's steps, numbers and keys (TapeSteps), or the JSON
// text to parse.
struct ReplyPart {
  std::string token;
  bool whole = false;
  JSStringRef json = nullptr;  // 'R': the text to parse
  bool tape = false, readable = true;
  std::vector<JSStringRef> strings;
  TapeSteps built;

  ReplyPart() = default;
  ReplyPart(const ReplyPart&) = delete;
  ReplyPart& operator=(const ReplyPart&) = delete;
  ReplyPart(ReplyPart&& o) noexcept
      : token(std::move(o.token)), whole(o.whole), json(std::exchange(o.json, nullptr)), tape(o.tape),
        readable(o.readable), strings(std::exchange(o.strings, {})), built(std::move(o.built)) {}
  ~ReplyPart() {
    if (json) JSStringRelease(json);
    for (JSStringRef r : strings) JSStringRelease(r);
  }
};

struct ReplyReader : SocketReader, std::enable_shared_from_this<ReplyReader> {
  std::vector<ReplyPart> parts;
  // The threads that make a tape's strings (started with the first tape).
  std::unique_ptr<StringMakers> makers;

  void run();
  void hand_over(ReplyPart part, bool end);
};

using ReplyReaderPtr = std::shared_ptr<ReplyReader>;

// Stops the document's replies' reader; what it read is not delivered.
void stop_replies(PageLink& link);

}  // namespace velmora::page
