#pragma once
// Who may have the page channel (the web-process extension, src/page_extension) and how its
// records are framed. Shared by the extension and the program; no GTK or WebKit type.
#include <cstddef>
#include <string_view>

namespace velmora::page {

// The name of the user message that hands the program its end of a document's channel.
inline constexpr std::string_view kChannelMessage = "velmora-page-channel";
// The global through which the page's bridge takes the channel (and removes it) at document start.
inline constexpr std::string_view kChannelGlobal = "__velmoraPageChannel";

// Whether a document is one of the application's own: a page of `origin` ("scheme://host").
inline bool is_origin_page(std::string_view uri, std::string_view origin) {
  return !origin.empty() && uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

// The channel is offered only to the main frame's own script world on a page of the
// application's origin; sub-frames, isolated worlds and other origins get nothing.
inline bool may_open_channel(bool main_frame, bool default_world, std::string_view uri, std::string_view origin) {
  return main_frame && default_world && is_origin_page(uri, origin);
}

// The longest call the bridge may write on the channel (its JSON text in UTF-8). A longer one is
// refused by the extension before anything of it is written, so that only that call fails and
// the channel stays open: the extension's writer answers kCallTooLong instead of true. The
// program closes a channel whose page claims a longer call all the same.
inline constexpr size_t kLongestCall = 256u << 20;
inline constexpr std::string_view kCallTooLong = "too_long";

// One record on the channel: a kind byte, the payload's length (4 bytes, little endian), the
// body's token (32 lowercase hex digits), then the payload.
//   'C' a chunk event's text, 'J' any other channel message as JSON, 'R' a reply's JSON text,
//   'E' the body's end (no payload).
// The extension hands the page a chunk's text decoded, in a 'T' record (no payload).
inline constexpr size_t kTokenLength = 32;
inline constexpr size_t kRecordHead = 1 + 4 + kTokenLength;

}  // namespace velmora::page
