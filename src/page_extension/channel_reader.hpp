#pragma once
// The channel's reader (what the program writes for the page: a call's channel messages) and
// what it hands the page.
#include <glib.h>
#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "page_link.hpp"
#include "record_parser.hpp"
#include "socket_reader.hpp"

namespace velmora::page {

// What the channel's reader thread has read and not yet handed to the page: the records as
// bytes, each chunk record's text ('C') replaced by a text record ('T', no payload, its token) whose
// text, decoded on the thread, is the next in `strings`. Consecutive chunk records of one body
// become one text record. The thread decodes into `texts` and makes each text an engine string
// there, so the main loop only copies it into the page.
struct ChannelBatch {
  std::string bytes;
  std::vector<std::u16string> texts;  // being decoded (the reader thread's)
  std::vector<JSStringRef> strings;   // made, for the page
  size_t string_bytes = 0;

  ChannelBatch() = default;
  ChannelBatch(const ChannelBatch&) = delete;
  ChannelBatch& operator=(const ChannelBatch&) = delete;
  ChannelBatch(ChannelBatch&& o) noexcept
      : bytes(std::move(o.bytes)), texts(std::move(o.texts)), strings(std::exchange(o.strings, {})),
        string_bytes(std::exchange(o.string_bytes, 0)) {}
  ChannelBatch& operator=(ChannelBatch&& o) noexcept {
    if (this != &o) {
      release();
      bytes = std::move(o.bytes);
      texts = std::move(o.texts);
      strings = std::exchange(o.strings, {});
      string_bytes = std::exchange(o.string_bytes, 0);
    }
    return *this;
  }
  ~ChannelBatch() { release(); }

  void release() {
    for (JSStringRef s : strings) JSStringRelease(s);
    strings.clear();
    string_bytes = 0;
  }
  size_t size() const { return bytes.size() + string_bytes; }
};

// The channel's reader: one thread per document reads the socket, follows the records, decodes
// chunk text and queues the result for the main loop, which hands it to the page at once (one
// call per turn of the loop, whatever queued meanwhile). It stops reading while more than
// kMostQueued bytes wait for the page (a busy page is a slow reader). While the socket is quiet
// the thread lends it to the main loop, which reads what comes first itself (at most kFirstRead
// at a time) and hands it to the page at once: a stream's head and first chunk do not wait for
// the thread's wake-up and then the main loop's. A read that fills kFirstRead gives the socket
// back to the thread (more is on its way: it is decoded off the main loop, in large reads).
struct ChannelReader : SocketReader, std::enable_shared_from_this<ChannelReader> {
  static constexpr size_t kMostQueued = 8u << 20;
  static constexpr size_t kFirstRead = 4 * 1024;
  // Characters of given strings kept unreleased. The page's string is the engine's copy of ours,
  // so what is kept here is the stream's text a second time.
  static constexpr size_t kMostHeld = 1u << 20;
  ChannelBatch pending;
  size_t pending_size = 0;
  // The parse of the records and the engine strings' buffer, the thread's own.
  RecordParser parser;
  std::string narrow;

  // The socket lent to the main loop (under `mutex`): its watch there, and the eventfd through
  // which the main loop gives it back (or halt() ends the wait).
  bool lent = false;
  GSource* main_watch = nullptr;
  int back_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::vector<unsigned char> main_buffer;  // the main loop's reads

  ~ChannelReader() {
    if (back_fd >= 0) ::close(back_fd);
  }
  void run();
  // A read's records parsed into a batch of its own, its texts made engine strings.
  ChannelBatch take_read(const unsigned char* bytes, size_t n);
  // From the thread: lends the socket to the main loop and waits until it comes back, releasing
  // the strings given back meanwhile. False when the reader stops.
  bool lend();
  // From the main loop, while lent: one read, handed to the page at once. False once the socket
  // went back to the thread, ended or the reader stopped (the watch is then gone).
  bool read_here();
  // The thread's wait for the socket ends (it was given back, or the reader stops) and the main
  // loop's watch goes.
  void end_lending(GSource* watch);
  void halt();
};

using ReaderPtr = std::shared_ptr<ChannelReader>;

// Stops the document's channel reader and lets go of the page's readers.
void stop_reader(PageLink& link);

}  // namespace velmora::page
