// The program's extension inside WebKit's web process: the page channel. For each document of
// the application's origin in the main frame, it makes two local socket pairs, hands one end of
// each to the program (a user message with the descriptors) and offers the page's bridge, once,
// a function that takes the readers of the other ends and gives back the function through which
// the bridge writes its calls on the channel (to the program's main loop). What the program
// writes is read here:
// - the channel: records (a call's channel messages) read by a thread of their own, which decodes
//   chunk text into UTF-16; the main loop hands the page the records as bytes and the texts as
//   ready strings, parsed by the bridge. While the socket is quiet the main loop reads it itself
//   (what comes first after a pause: short reads, handed to the page in the same turn);
// - the replies (on the main loop): each large reply read whole into one buffer of its length, parsed here as JSON
//   and handed over as the value (its text never becomes a script string or passes a decoder).
// A new document closes the old one's sockets; sub-frames, other script worlds and other origins
// are offered nothing.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <JavaScriptCore/JavaScript.h>
#include <poll.h>

#include "page_rules.hpp"
#include "utf16_text.hpp"
#include "value_tape.hpp"
#include "velmora/core/large_pages.hpp"
#include "velmora/core/time_slice.hpp"

namespace {

using namespace velmora::page;

struct PageLink {
  uint64_t document = 0;  // which document's function may take the readers
  int fd = -1, replies_fd = -1;
  JSCValue* reader = nullptr;
  JSCValue* reply_reader = nullptr;
  // The channel's reader thread, and the page's reader as the script engine's own object (the
  // texts are made as the engine's strings, which the GLib interface cannot).
  std::shared_ptr<struct ChannelReader> channel_reader;
  JSGlobalContextRef js = nullptr;
  JSObjectRef reader_object = nullptr;
  std::shared_ptr<struct ReplyReader> reply_thread;
  JSObjectRef reply_object = nullptr;
  // The page's strings of the tape replies being read, by token (held from the collector).
  std::map<std::string, JSObjectRef> building;
  // The bridge's calls not yet taken by the socket, and the watch that writes them once it can.
  std::string calls;
  guint calls_watch = 0;
};

struct Offer {
  guint64 page_id;
  uint64_t document;
};

std::string g_origin;
uint64_t g_next_document = 1;
std::map<guint64, PageLink> g_links;

void stop_reader(PageLink& link);
void stop_replies(PageLink& link);

void close_link(PageLink& link) {
  link.calls.clear();
  stop_replies(link);
  stop_reader(link);
  for (guint* w : {&link.calls_watch}) {
    if (*w) g_source_remove(*w);
    *w = 0;
  }
  for (int* fd : {&link.fd, &link.replies_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (JSCValue** r : {&link.reader, &link.reply_reader}) {
    if (*r) g_object_unref(*r);
    *r = nullptr;
  }
}

// Calls the page's `reader` with `first` (and `length` when not 0); an exception it throws is
// logged and dropped.
void call_reader(JSCValue* reader, JSCValue* first, guint length, JSCValue* second = nullptr) {
  JSCContext* context = jsc_value_get_context(reader);
  JSCValue* result = second ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second, G_TYPE_NONE)
                     : length ? jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_UINT, length, G_TYPE_NONE)
                              : jsc_value_function_call(reader, JSC_TYPE_VALUE, first, G_TYPE_NONE);
  if (result) g_object_unref(result);
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("the page's channel reader failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
}

// The program closed the channel (or broke it): both readers go, the channel's reader hears null once.
void end_link(guint64 page_id) {
  auto it = g_links.find(page_id);
  if (it == g_links.end()) return;
  JSCValue* reader = it->second.reader ? JSC_VALUE(g_object_ref(it->second.reader)) : nullptr;
  close_link(it->second);
  if (!reader) return;
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(reader));
  call_reader(reader, null, 0);
  g_object_unref(null);
  g_object_unref(reader);
}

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

// An engine string of a decoded text: one of 8-bit characters when the text is ASCII (half the
// memory in the page; token streams are), else of the UTF-16 text as it is.
JSStringRef engine_string(const std::u16string& text, std::string& narrow) {
  bool ascii = true;
  for (char16_t c : text)
    if (c == 0 || c >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
  narrow.assign(text.begin(), text.end());
  return JSStringCreateWithUTF8CString(narrow.c_str());
}

// What a document's two reader threads share: the socket, the thread, the flags the main loop and
// the thread read under `mutex`, and the strings the page has been given, which the thread
// releases (the main loop frees none).
struct SocketReader {
  int fd = -1;
  guint64 page_id = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable taken;
  bool stop = false, ended = false, scheduled = false;
  std::vector<JSStringRef> released;
  size_t released_characters = 0;
  // Written by give_back: a thread waiting for bytes releases what came back meanwhile.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  SocketReader() = default;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // From the main loop: strings the page now holds go back to the thread to be released.
  void give_back(std::vector<JSStringRef>& strings) {
    if (strings.empty()) return;
    {
      std::lock_guard lock(mutex);
      if (stop) return;  // then their owner releases them
      for (JSStringRef s : strings) released_characters += JSStringGetLength(s);
      released.insert(released.end(), strings.begin(), strings.end());
      strings.clear();
    }
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  // From the thread: waits until `which` (the socket unless said) has bytes (or was shut down),
  // releasing the strings that come back meanwhile; poll's answer (-1 with EINTR: ask again).
  int wait_readable(int which = -1) {
    if (which < 0) which = fd;
    for (;;) {
      pollfd p[2] = {{which, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(p, wake_fd >= 0 ? 2 : 1, -1);
      if (ready < 0) return ready;
      if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
        uint64_t count;
        while (::read(wake_fd, &count, sizeof count) > 0) {
        }
        release_given();
      }
      if (p[0].revents) return ready;
    }
  }
  void release_given() {
    std::vector<JSStringRef> given;
    {
      std::lock_guard lock(mutex);
      given.swap(released);
      released_characters = 0;
    }
    for (JSStringRef s : given) JSStringRelease(s);
  }
  // Whether more than `characters` wait to be released.
  bool holding_more_than(size_t characters) {
    std::lock_guard lock(mutex);
    return released_characters > characters;
  }
  // From the main loop: the thread stops (the socket shut down under it wakes it out of its wait
  // for bytes) and is joined.
  void halt() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    taken.notify_all();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread.join();
    release_given();
  }
  // From the thread, under `mutex`: the main loop is asked once to run `deliver` for `self`.
  template <class Reader>
  void schedule(GSourceFunc deliver, std::shared_ptr<Reader> self) {
    if (scheduled) return;
    scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new std::shared_ptr<Reader>(std::move(self)),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Reader>*>(p); });
  }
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
  static constexpr size_t kMostHeld = 8u << 20;  // characters of given strings kept unreleased
  ChannelBatch pending;
  size_t pending_size = 0;
  // Decoding buffers kept for their memory (at most kSpare; the thread's own).
  static constexpr size_t kSpare = 2;
  std::vector<std::u16string> spare;
  std::string narrow;

  // The parse of the records, the thread's own.
  char head[kRecordHead];
  size_t head_length = 0;
  size_t left = 0;
  bool in_record = false, in_text = false;
  size_t text_end = std::string::npos;  // where the batch's bytes end after the last text record
  char text_token[kTokenLength];
  Utf16Text decoder;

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
  std::u16string& text_record(ChannelBatch& out);
  void parse(const unsigned char* bytes, size_t n, ChannelBatch& out);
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

// The text that a chunk record's text goes to: the batch's last, or a new text record (for a
// record begun in an earlier batch, its text goes on in a text record of this one).
std::u16string& ChannelReader::text_record(ChannelBatch& out) {
  if (text_end != out.bytes.size() || out.texts.empty()) {
    out.bytes.push_back('T');
    out.bytes.append(4, '\0');
    out.bytes.append(text_token, kTokenLength);
    std::u16string text;
    if (!spare.empty()) {
      text = std::move(spare.back());
      spare.pop_back();
    }
    text.clear();
    out.texts.push_back(std::move(text));
    text_end = out.bytes.size();
  }
  return out.texts.back();
}

void ChannelReader::parse(const unsigned char* bytes, size_t n, ChannelBatch& out) {
  size_t at = 0;
  while (at < n) {
    if (!in_record) {
      const size_t take = std::min(kRecordHead - head_length, n - at);
      std::memcpy(head + head_length, bytes + at, take);
      head_length += take;
      at += take;
      if (head_length < kRecordHead) break;
      head_length = 0;
      in_record = true;
      left = 0;
      for (int i = 0; i < 4; ++i) left |= static_cast<size_t>(static_cast<unsigned char>(head[1 + i])) << (8 * i);
      in_text = head[0] == 'C';
      if (in_text) {
        // Joined to the text record just before it when it is the same body's.
        if (!(text_end == out.bytes.size() && std::memcmp(text_token, head + 5, kTokenLength) == 0))
          text_end = std::string::npos;
        std::memcpy(text_token, head + 5, kTokenLength);
        text_record(out);
      } else {
        out.bytes.append(head, kRecordHead);
      }
    } else {
      const size_t take = std::min(left, n - at);
      if (in_text)
        decoder.feed(bytes + at, take, text_record(out));
      else
        out.bytes.append(reinterpret_cast<const char*>(bytes + at), take);
      left -= take;
      at += take;
    }
    if (in_record && left == 0) {
      // A record's text ends whole: a character is never carried into the next record.
      if (in_text) decoder.finish(text_record(out));
      in_record = in_text = false;
    }
  }
}

gboolean deliver_channel(gpointer data);

ChannelBatch ChannelReader::take_read(const unsigned char* bytes, size_t n) {
  ChannelBatch batch;
  text_end = std::string::npos;
  parse(bytes, n, batch);
  for (auto& t : batch.texts) {
    batch.strings.push_back(engine_string(t, narrow));
    batch.string_bytes += 2 * t.size();
    if (spare.size() < kSpare) spare.push_back(std::move(t));
  }
  batch.texts.clear();
  return batch;
}

// Appends `more` to `into` (a text record is never joined across reads).
void append_batch(ChannelBatch& into, ChannelBatch&& more) {
  if (into.bytes.empty() && into.strings.empty()) {
    into = std::move(more);
    return;
  }
  into.bytes += more.bytes;
  into.strings.insert(into.strings.end(), more.strings.begin(), more.strings.end());
  into.string_bytes += more.string_bytes;
  more.strings.clear();
  more.string_bytes = 0;
}

gboolean read_on_main_loop(gint, GIOCondition, gpointer data);

bool ChannelReader::lend() {
  {
    std::lock_guard lock(mutex);
    if (stop) return false;
    lent = true;
    main_watch = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(main_watch, G_SOURCE_FUNC(read_on_main_loop), new ReaderPtr(shared_from_this()),
                          [](gpointer p) { delete static_cast<ReaderPtr*>(p); });
    g_source_attach(main_watch, nullptr);
  }
  for (;;) {
    if (wait_readable(back_fd) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    uint64_t count;
    while (::read(back_fd, &count, sizeof count) > 0) {
    }
    std::lock_guard lock(mutex);
    if (stop) return false;
    if (!lent) return true;
  }
}

void ChannelReader::end_lending(GSource* watch) {
  const uint64_t one = 1;
  if (back_fd >= 0) (void)!::write(back_fd, &one, sizeof one);
  if (watch) {
    g_source_destroy(watch);
    g_source_unref(watch);
  }
}

void ChannelReader::run() {
  std::vector<unsigned char> buffer(1u << 20);
  for (;;) {
    {
      std::unique_lock lock(mutex);
      taken.wait(lock, [this] { return stop || pending_size <= kMostQueued; });
      if (stop) break;
    }
    // Strings the page was given are released as they come back while the socket is lent (freeing
    // megabytes takes a while: a stream's first piece must not wait behind it), and on the way of
    // a stream only once many wait.
    if (holding_more_than(kMostHeld)) release_given();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) {
      if (!lend()) break;
      continue;
    }
    // What one read gives, parsed and decoded here: the main loop takes it while the next is read.
    bool end = false;
    ChannelBatch batch;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) batch = take_read(buffer.data(), static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else end = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    std::lock_guard lock(mutex);
    if (stop) break;
    append_batch(pending, std::move(batch));
    pending_size = pending.size();
    ended = end;
    if (pending_size > 0 || ended) schedule(deliver_channel, shared_from_this());
    if (end) break;
  }
  release_given();
}

void ChannelReader::halt() {
  GSource* watch;
  {
    std::lock_guard lock(mutex);
    stop = true;
    watch = std::exchange(main_watch, nullptr);
  }
  end_lending(watch);
  SocketReader::halt();
}

void stop_reader(PageLink& link) {
  if (link.channel_reader) {
    link.channel_reader->halt();
    link.channel_reader.reset();
  }
  if (link.js) {
    if (link.reader_object) JSValueUnprotect(link.js, link.reader_object);
    if (link.reply_object) JSValueUnprotect(link.js, link.reply_object);
    JSGlobalContextRelease(link.js);
  }
  link.js = nullptr;
  link.reader_object = nullptr;
  link.reply_object = nullptr;
}

// Hands `batch` to the page's reader as (bytes, length, texts), if the reader is still the
// document's; the strings then go back to the thread.
void hand_to_page(const ReaderPtr& reader, ChannelBatch& batch) {
  auto it = g_links.find(reader->page_id);
  if (it == g_links.end() || it->second.channel_reader != reader || batch.bytes.empty()) return;
  // The reader may replace this document (a navigation from its callbacks): keep it alive.
  JSGlobalContextRef js = JSGlobalContextRetain(it->second.js);
  JSObjectRef function = it->second.reader_object;
  JSValueProtect(js, function);
  JSValueRef exception = nullptr;
  JSObjectRef array = JSObjectMakeTypedArray(js, kJSTypedArrayTypeUint8Array, batch.bytes.size(), &exception);
  void* bytes = array ? JSObjectGetTypedArrayBytesPtr(js, array, &exception) : nullptr;
  if (bytes) {
    std::memcpy(bytes, batch.bytes.data(), batch.bytes.size());
    // Each string goes into the page's array as it is made (the collector does not see a
    // list of ours).
    JSObjectRef list = JSObjectMakeArray(js, 0, nullptr, &exception);
    for (unsigned i = 0; list && i < batch.strings.size(); ++i)
      JSObjectSetPropertyAtIndex(js, list, i, JSValueMakeString(js, batch.strings[i]), &exception);
    const JSValueRef args[3] = {array, JSValueMakeNumber(js, static_cast<double>(batch.bytes.size())), list};
    if (list) JSObjectCallAsFunction(js, function, nullptr, 3, args, &exception);
  }
  if (exception) {
    JSStringRef text = JSValueToStringCopy(js, exception, nullptr);
    std::string message(text ? JSStringGetMaximumUTF8CStringSize(text) : 1, '\0');
    if (text) {
      JSStringGetUTF8CString(text, message.data(), message.size());
      JSStringRelease(text);
    }
    g_warning("the page's channel reader failed: %s", message.c_str());
  }
  JSValueUnprotect(js, function);
  JSGlobalContextRelease(js);
  reader->give_back(batch.strings);
}

// The reader's end, once the page has what was read before it.
void end_channel(const ReaderPtr& reader) {
  auto it = g_links.find(reader->page_id);
  if (it != g_links.end() && it->second.channel_reader == reader) end_link(reader->page_id);
}

// On the main loop: what the reader thread queued goes to the page; then, if the program closed
// the channel, its end.
gboolean deliver_channel(gpointer data) {
  const ReaderPtr reader = *static_cast<ReaderPtr*>(data);
  ChannelBatch batch;
  bool ended;
  {
    std::lock_guard lock(reader->mutex);
    batch = std::move(reader->pending);
    reader->pending = ChannelBatch{};
    reader->pending_size = 0;
    reader->scheduled = false;
    ended = reader->ended;
  }
  reader->taken.notify_all();
  hand_to_page(reader, batch);
  if (ended) end_channel(reader);
  return G_SOURCE_REMOVE;
}

bool ChannelReader::read_here() {
  ChannelBatch batch;
  {
    std::lock_guard lock(mutex);
    if (stop || !lent) return false;
    // What the thread queued before it lent the socket goes first.
    batch = std::move(pending);
    pending = ChannelBatch{};
    pending_size = 0;
  }
  if (main_buffer.empty()) main_buffer.resize(kFirstRead);
  ssize_t n;
  do n = ::read(fd, main_buffer.data(), main_buffer.size());
  while (n < 0 && errno == EINTR);
  if (n > 0) append_batch(batch, take_read(main_buffer.data(), static_cast<size_t>(n)));
  const bool end = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  const ReaderPtr self = shared_from_this();
  hand_to_page(self, batch);
  if (end) {
    end_channel(self);
    return false;
  }
  if (n < static_cast<ssize_t>(main_buffer.size())) {  // nothing more for now (or nothing at all)
    std::lock_guard lock(mutex);
    return !stop;
  }
  // A full read: more is on its way, for the thread to read.
  GSource* watch;
  {
    std::lock_guard lock(mutex);
    if (stop) return false;
    lent = false;
    watch = std::exchange(main_watch, nullptr);
  }
  end_lending(watch);
  return false;
}

gboolean read_on_main_loop(gint, GIOCondition, gpointer data) {
  const ReaderPtr reader = *static_cast<ReaderPtr*>(data);
  return reader->read_here() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// ---- Replies
//
// One thread per document reads the replies' socket. A reply of JSON text ('R') is read whole and
// made an engine string there; the main loop only parses it. A reply written as a tape ('V',
// value_tape.hpp) is read as it arrives: each whole item becomes a step of the value's build and
// each string an engine string, made on the thread; the strings go to the main loop in batches
// while the rest is on its way, and become the page's there (the one copy the engine makes); at
// the end the page's bridge builds the value from the steps, without a JSON parse.

// Strings go to the main loop in batches of a whole number of the page's lists (kStringChunk).
constexpr size_t kStringChunk = 256;
constexpr size_t kStringBatch = 4 * kStringChunk;

// What the thread hands the main loop for a reply: its strings made since the last batch, and,
// once the reply is whole, the rest: one step per item in the tape's order (four numbers each:
// the tag; for a string its place among the reply's strings, for an array or object its count,
// for a number its place in `numbers`; 0; the key's place in the key list plus one, 0 outside an
// object), and the distinct keys one after another in `keys`, each ending at its `key_ends`.
struct ReplyPart {
  std::string token;
  bool whole = false;
  JSStringRef json = nullptr;  // 'R': the text to parse
  bool tape = false, readable = true;
  std::vector<JSStringRef> strings;
  std::vector<uint32_t> steps;
  std::vector<double> numbers;
  std::u16string keys;
  std::vector<uint32_t> key_ends;

  ReplyPart() = default;
  ReplyPart(const ReplyPart&) = delete;
  ReplyPart& operator=(const ReplyPart&) = delete;
  ReplyPart(ReplyPart&& o) noexcept
      : token(std::move(o.token)), whole(o.whole), json(std::exchange(o.json, nullptr)), tape(o.tape),
        readable(o.readable), strings(std::exchange(o.strings, {})), steps(std::move(o.steps)),
        numbers(std::move(o.numbers)), keys(std::move(o.keys)), key_ends(std::move(o.key_ends)) {}
  ~ReplyPart() {
    if (json) JSStringRelease(json);
    for (JSStringRef r : strings) JSStringRelease(r);
  }
};

// An engine string of UTF-8 bytes: ASCII without NUL as 8-bit characters, else decoded as the
// page's decoder would (an invalid byte becomes U+FFFD). `narrow` and `wide` are the caller's
// buffers.
JSStringRef string_of_utf8(const unsigned char* bytes, size_t n, std::string& narrow, std::u16string& wide) {
  bool plain = true;
  size_t i = 0;
#if defined(__SSE2__)
  for (; plain && i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    plain = (_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) == 0;
  }
#endif
  for (; plain && i < n; ++i) plain = bytes[i] != 0 && bytes[i] < 0x80;
  if (plain) {
    narrow.assign(reinterpret_cast<const char*>(bytes), n);
    return JSStringCreateWithUTF8CString(narrow.c_str());
  }
  wide.clear();
  Utf16Text decoder;
  decoder.feed(bytes, n, wide);
  decoder.finish(wide);
  return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(wide.data()), wide.size());
}

// The strings of a tape being read, made by a few threads beside the reading one: a job is a
// run of strings of one record's buffer (which stays until the record's jobs are done), made
// in its own order; the reader takes the jobs back in the order it gave them.
struct StringJob {
  const unsigned char* base = nullptr;
  std::vector<std::pair<size_t, size_t>> spans;  // offset in the buffer, length
  std::vector<JSStringRef> made;
  bool done = false;
};

class StringMakers {
 public:
  static constexpr size_t kThreads = 2;
  StringMakers() {
    for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~StringMakers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  StringMakers(const StringMakers&) = delete;
  StringMakers& operator=(const StringMakers&) = delete;

  void give(std::shared_ptr<StringJob> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    work_.notify_one();
  }
  bool done(const StringJob& job) {
    std::lock_guard lock(mutex_);
    return job.done;
  }
  void wait(const StringJob& job) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done; });
  }

 private:
  void run() {
    std::string narrow;
    std::u16string wide;
    for (;;) {
      std::shared_ptr<StringJob> job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped with nothing left: the reader waits for none
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->made.reserve(job->spans.size());
      for (auto [at, n] : job->spans) job->made.push_back(string_of_utf8(job->base + at, n, narrow, wide));
      {
        std::lock_guard lock(mutex_);
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<std::shared_ptr<StringJob>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The tape reader's sink on the replies' thread: the steps, the strings and the keys.
struct StepMaker {
  ReplyPart& out;
  const unsigned char* base;              // the record's buffer
  std::vector<std::pair<size_t, size_t>> spans;  // strings not yet given to the makers
  uint32_t strings = 0;  // of the reply so far
  uint32_t key = 0;
  std::vector<std::pair<std::string, uint32_t>> known;  // keys seen, for their number

  void add(char kind, uint32_t a) {
    out.steps.insert(out.steps.end(), {static_cast<uint32_t>(static_cast<unsigned char>(kind)), a, 0, key});
    key = 0;
  }
  void null() { add(tape::kNull, 0); }
  void boolean(bool b) { add(b ? tape::kTrue : tape::kFalse, 0); }
  void number(double d) {
    add(tape::kNumber, static_cast<uint32_t>(out.numbers.size()));
    out.numbers.push_back(d);
  }
  void array(uint32_t n) { add(tape::kArray, n); }
  void object(uint32_t n) { add(tape::kObject, n); }
  void string(const unsigned char* bytes, size_t n, bool is_key) {
    if (!is_key) {
      add(tape::kString, strings++);
      spans.emplace_back(static_cast<size_t>(bytes - base), n);
      return;
    }
    const std::string_view name(reinterpret_cast<const char*>(bytes), n);
    for (const auto& [seen, number] : known)
      if (seen == name) {
        key = number;
        return;
      }
    Utf16Text decoder;
    decoder.feed(bytes, n, out.keys);
    decoder.finish(out.keys);
    out.key_ends.push_back(static_cast<uint32_t>(out.keys.size()));
    key = static_cast<uint32_t>(out.key_ends.size());
    // Looked up while there are few (a list's records share theirs); more are each new.
    if (known.size() < 64) known.emplace_back(name, key);
  }
};

gboolean deliver_replies(gpointer data);

struct ReplyReader : SocketReader, std::enable_shared_from_this<ReplyReader> {
  std::vector<ReplyPart> parts;
  // The threads that make a tape's strings (started with the first tape).
  std::unique_ptr<StringMakers> makers;

  void run();
  void hand_over(ReplyPart part, bool end);
};

using ReplyReaderPtr = std::shared_ptr<ReplyReader>;

void ReplyReader::hand_over(ReplyPart part, bool end) {
  std::lock_guard lock(mutex);
  if (stop) return;
  if (!part.token.empty()) parts.push_back(std::move(part));
  ended = ended || end;
  schedule(deliver_replies, shared_from_this());
}

void ReplyReader::run() {
  // Blocking reads: the thread waits in them (stopped by the socket's shutdown).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto read_some = [this](void* into, size_t n) -> ssize_t {
    for (;;) {
      const ssize_t got = ::read(fd, into, std::min<size_t>(n, 1u << 20));
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  };
  for (;;) {
    char head[kRecordHead];
    size_t have = 0;
    while (have < kRecordHead) {
      // Between replies: the strings the page has been given are released (those of a reply
      // still coming in wait, off its way), now and as they come back while the socket is quiet.
      release_given();
      if (wait_readable() < 0 && errno == EINTR) continue;
      const ssize_t n = read_some(head + have, kRecordHead - have);
      if (n <= 0) return hand_over({}, true);
      have += static_cast<size_t>(n);
    }
    size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<size_t>(static_cast<unsigned char>(head[1 + i])) << (8 * i);
    // One byte more than the reply: room for a string's closing NUL.
    auto* text = static_cast<unsigned char*>(g_try_malloc(length + 1));
    if (!text) return hand_over({}, true);
    velmora::core::advise_large_pages(text, length + 1);
    ReplyPart reply;
    reply.token.assign(head + 5, kTokenLength);
    reply.tape = head[0] == 'V';
    tape::Reader tape_reader;
    StepMaker steps{reply, text};
    bool readable = true;
    size_t got = 0;
    // The strings' jobs given and not yet taken back, in order; taken back into the reply's
    // strings as they are done (`all`: waiting for every one).
    std::deque<std::shared_ptr<StringJob>> jobs;
    auto give = [&] {
      if (steps.spans.empty()) return;
      if (!makers) makers = std::make_unique<StringMakers>();
      auto job = std::make_shared<StringJob>();
      job->base = text;
      job->spans.swap(steps.spans);
      jobs.push_back(job);
      makers->give(std::move(job));
    };
    // The strings taken back go to the main loop in batches while the rest are read and made.
    auto hand_batch = [&] {
      if (reply.strings.size() < kStringBatch) return;
      ReplyPart batch;
      batch.token = reply.token;
      const size_t n_batch = reply.strings.size() / kStringChunk * kStringChunk;
      batch.strings.assign(reply.strings.begin(), reply.strings.begin() + static_cast<ptrdiff_t>(n_batch));
      reply.strings.erase(reply.strings.begin(), reply.strings.begin() + static_cast<ptrdiff_t>(n_batch));
      hand_over(std::move(batch), false);
    };
    auto take_back = [&](bool all) {
      while (!jobs.empty()) {
        if (all) makers->wait(*jobs.front());
        else if (!makers->done(*jobs.front())) break;
        auto& made = jobs.front()->made;
        reply.strings.insert(reply.strings.end(), made.begin(), made.end());
        jobs.pop_front();
        hand_batch();
      }
    };
    bool broken = false;
    while (got < length) {
      const ssize_t n = read_some(text + got, length - got);
      if (n <= 0) {
        broken = true;
        break;
      }
      got += static_cast<size_t>(n);
      // A tape's items are made as they arrive, while the rest is on its way.
      if (!reply.tape || !readable) continue;
      readable = tape_reader.read(text, got, steps);
      if (steps.spans.size() >= kStringChunk) give();
      take_back(false);
    }
    give();
    take_back(true);  // the buffer is the jobs' until they are done
    if (broken) {
      g_free(text);
      return hand_over({}, true);
    }
    if (reply.tape) {
      reply.readable = readable && tape_reader.done();  // else null for the page: "not JSON"
    } else {
      text[length] = 0;
      reply.json = JSStringCreateWithUTF8CString(reinterpret_cast<const char*>(text));
    }
    g_free(text);
    reply.whole = true;
    {
      std::lock_guard lock(mutex);
      if (stop) return;
    }
    hand_over(std::move(reply), false);
  }
}

void stop_replies(PageLink& link) {
  if (link.reply_thread) {
    link.reply_thread->halt();
    link.reply_thread->parts.clear();  // what it read is not delivered
    link.reply_thread.reset();
  }
  if (link.js)
    for (auto& [token, list] : link.building) JSValueUnprotect(link.js, list);
  link.building.clear();
}

// A typed array of the page holding a copy of `items`.
template <class T>
JSValueRef typed_array(JSContextRef js, JSTypedArrayType type, const std::vector<T>& items) {
  JSObjectRef array = JSObjectMakeTypedArray(js, type, items.size(), nullptr);
  void* bytes = array ? JSObjectGetTypedArrayBytesPtr(js, array, nullptr) : nullptr;
  if (!bytes) return JSValueMakeNull(js);
  if (!items.empty()) std::memcpy(bytes, items.data(), items.size() * sizeof(T));
  return array;
}

JSValueRef string_value(JSContextRef js, const std::u16string& text) {
  std::string narrow;
  JSStringRef s = engine_string(text, narrow);
  JSValueRef v = JSValueMakeString(js, s);
  JSStringRelease(s);
  return v;
}

// Runs `work` inside a call of the engine's, which holds the engine's lock across the many
// calls `work` makes (each of them would otherwise take and release it).
void with_engine_lock(JSContextRef js, const std::function<void()>& work) {
  static const std::function<void()>* g_work = nullptr;
  g_work = &work;
  JSObjectRef run = JSObjectMakeFunctionWithCallback(
      js, nullptr, [](JSContextRef, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) -> JSValueRef {
        if (const auto* w = std::exchange(g_work, nullptr)) (*w)();
        return nullptr;
      });
  if (run) JSObjectCallAsFunction(js, run, nullptr, 0, nullptr, nullptr);
  g_work = nullptr;
}

// The page's strings of a reply, appended to its list of lists (kStringChunk each, the last
// perhaps fewer). Each list's values are held on this stack (which the collector scans) until the
// list holds them.
void append_strings(JSContextRef js, JSObjectRef all, const std::vector<JSStringRef>& strings) {
  with_engine_lock(js, [&] {
    JSStringRef length_name = JSStringCreateWithUTF8CString("length");
    const JSValueRef length = JSObjectGetProperty(js, all, length_name, nullptr);
    JSStringRelease(length_name);
    auto c = static_cast<unsigned>(JSValueToNumber(js, length, nullptr));
    for (size_t from = 0; from < strings.size(); from += kStringChunk, ++c) {
      JSValueRef values[kStringChunk];
      const size_t n = std::min(kStringChunk, strings.size() - from);
      for (size_t i = 0; i < n; ++i) values[i] = JSValueMakeString(js, strings[from + i]);
      JSObjectRef chunk = JSObjectMakeArray(js, n, values, nullptr);
      if (chunk) JSObjectSetPropertyAtIndex(js, all, c, chunk, nullptr);
    }
  });
}

// On the main loop: a reply's strings become the page's as they come; a whole reply goes to the
// page's reply reader as (token, value), or as (token, null, steps, numbers, strings, keys, key
// ends) for the bridge to build; then, if the program closed the socket, the channel's end.
gboolean deliver_replies(gpointer data) {
  const ReplyReaderPtr reader = *static_cast<ReplyReaderPtr*>(data);
  std::vector<ReplyPart> parts;
  bool ended;
  {
    std::lock_guard lock(reader->mutex);
    parts.swap(reader->parts);
    reader->scheduled = false;
    ended = reader->ended;
  }
  for (ReplyPart& part : parts) {
    auto it = g_links.find(reader->page_id);
    if (it == g_links.end() || it->second.reply_thread != reader || !it->second.reply_object) return G_SOURCE_REMOVE;
    PageLink& link = it->second;
    // The reader may replace this document: keep its context and function alive meanwhile.
    JSGlobalContextRef js = JSGlobalContextRetain(link.js);
    JSObjectRef strings = nullptr;
    if (part.tape || !part.whole) {
      auto [at, added] = link.building.try_emplace(part.token, nullptr);
      if (added) {
        at->second = JSObjectMakeArray(js, 0, nullptr, nullptr);
        JSValueProtect(js, at->second);
      }
      strings = at->second;
      append_strings(js, strings, part.strings);
      if (part.whole) link.building.erase(at);
    }
    if (part.whole) {
      JSObjectRef function = link.reply_object;
      JSValueProtect(js, function);
      JSStringRef token_text = JSStringCreateWithUTF8CString(part.token.c_str());
      JSValueRef exception = nullptr;
      if (part.tape && part.readable) {
        const JSValueRef args[7] = {JSValueMakeString(js, token_text),
                                    JSValueMakeNull(js),
                                    typed_array(js, kJSTypedArrayTypeUint32Array, part.steps),
                                    typed_array(js, kJSTypedArrayTypeFloat64Array, part.numbers),
                                    strings,
                                    string_value(js, part.keys),
                                    typed_array(js, kJSTypedArrayTypeUint32Array, part.key_ends)};
        JSObjectCallAsFunction(js, function, nullptr, 7, args, &exception);
      } else {
        JSValueRef value = part.json ? JSValueMakeFromJSONString(js, part.json) : nullptr;
        const JSValueRef args[2] = {JSValueMakeString(js, token_text), value ? value : JSValueMakeNull(js)};
        JSObjectCallAsFunction(js, function, nullptr, 2, args, &exception);
      }
      JSStringRelease(token_text);
      if (exception) g_warning("the page's reply reader failed");
      JSValueUnprotect(js, function);
    }
    // A whole reply's list was taken from the building ones: held no longer.
    if (strings && part.whole) JSValueUnprotect(js, strings);
    JSGlobalContextRelease(js);
    reader->give_back(part.strings);
  }
  if (!ended) return G_SOURCE_REMOVE;
  auto it = g_links.find(reader->page_id);
  if (it != g_links.end() && it->second.reply_thread == reader) end_link(reader->page_id);
  return G_SOURCE_REMOVE;
}

// Writes what the socket takes of the bridge's calls; false once the program's end is gone.
bool write_calls(PageLink& link) {
  while (!link.calls.empty()) {
    const ssize_t n = ::send(link.fd, link.calls.data(), link.calls.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      link.calls.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

gboolean on_calls_writable(gint fd, GIOCondition, gpointer data) {
  auto it = g_links.find(GPOINTER_TO_SIZE(data));
  if (it == g_links.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
  write_calls(it->second);
  if (!it->second.calls.empty()) return G_SOURCE_CONTINUE;
  it->second.calls_watch = 0;
  return G_SOURCE_REMOVE;
}

// The bridge's way to the program: one call's JSON text, framed with its length (4 bytes, little
// endian). Written at once when the socket takes it, else as soon as it can. False when the
// channel is gone or the document is not the page's any more. A function of the engine's own
// interface, whose object holds the offer: the call's text goes from the engine's string into the
// record without the GLib interface's wrappers.
JSValueRef send_call(JSContextRef js, JSObjectRef function, JSObjectRef, size_t count, const JSValueRef args[],
                     JSValueRef*) {
  const auto* offer = static_cast<const Offer*>(JSObjectGetPrivate(function));
  auto it = offer ? g_links.find(offer->page_id) : g_links.end();
  if (count < 1 || !JSValueIsString(js, args[0]) || it == g_links.end() || it->second.document != offer->document ||
      it->second.fd < 0)
    return JSValueMakeBoolean(js, false);
  PageLink& link = it->second;
  JSStringRef text = JSValueToStringCopy(js, args[0], nullptr);
  if (!text) return JSValueMakeBoolean(js, false);
  const size_t most = JSStringGetMaximumUTF8CStringSize(text);
  const size_t start = link.calls.size();
  link.calls.resize(start + 4 + most);
  const size_t written = JSStringGetUTF8CString(text, link.calls.data() + start + 4, most);
  JSStringRelease(text);
  const size_t length = written > 0 ? written - 1 : 0;  // without its NUL
  link.calls.resize(start + 4 + length);
  if (length > UINT32_MAX) {
    link.calls.resize(start);
    return JSValueMakeBoolean(js, false);
  }
  for (int i = 0; i < 4; ++i) link.calls[start + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  if (link.calls_watch) return JSValueMakeBoolean(js, true);
  if (!write_calls(link)) return JSValueMakeBoolean(js, false);
  if (!link.calls.empty())
    link.calls_watch = g_unix_fd_add(link.fd, G_IO_OUT, on_calls_writable, GSIZE_TO_POINTER(offer->page_id));
  return JSValueMakeBoolean(js, true);
}

// The bridge's one call: takes the functions that receive the channel's bytes and the replies,
// and answers the function that sends its calls. Refused (null) for a second call, or for a
// document that is no longer the page's.
JSCValue* take_channel(JSCValue* reader, JSCValue* reply_reader, gpointer data) {
  const auto* offer = static_cast<Offer*>(data);
  JSCContext* context = jsc_value_get_context(reader);
  auto it = g_links.find(offer->page_id);
  if (it == g_links.end() || it->second.document != offer->document || it->second.reader || it->second.fd < 0 ||
      !jsc_value_is_function(reader) || !jsc_value_is_function(reply_reader))
    return jsc_value_new_null(context);
  PageLink& link = it->second;
  // The page's readers as the engine's own objects: set on the global for a moment (no page
  // script runs before the bridge's own) and taken from there.
  JSObjectRef objects[2] = {nullptr, nullptr};
  JSCValue* values[2] = {reader, reply_reader};
  JSCValue* global = jsc_context_get_global_object(context);
  const std::string name = std::string(kChannelGlobal) + "Reader";
  JSStringRef key = JSStringCreateWithUTF8CString(name.c_str());
  JSObjectRef js_global = JSContextGetGlobalObject(link.js);
  for (int i = 0; i < 2; ++i) {
    jsc_value_object_set_property(global, name.c_str(), values[i]);
    JSValueRef object = JSObjectGetProperty(link.js, js_global, key, nullptr);
    JSObjectDeleteProperty(link.js, js_global, key, nullptr);
    if (object && JSValueIsObject(link.js, object)) objects[i] = JSValueToObject(link.js, object, nullptr);
  }
  if (!objects[0] || !objects[1]) {
    JSStringRelease(key);
    g_object_unref(global);
    return jsc_value_new_null(context);
  }
  link.reader_object = objects[0];
  link.reply_object = objects[1];
  JSValueProtect(link.js, link.reader_object);
  JSValueProtect(link.js, link.reply_object);
  link.reader = JSC_VALUE(g_object_ref(reader));
  link.reply_reader = JSC_VALUE(g_object_ref(reply_reader));
  auto channel = std::make_shared<ChannelReader>();
  channel->fd = link.fd;
  channel->page_id = offer->page_id;
  link.channel_reader = channel;
  channel->thread = std::thread([r = channel.get()] { r->run(); });
  auto replies = std::make_shared<ReplyReader>();
  replies->fd = link.replies_fd;
  replies->page_id = offer->page_id;
  link.reply_thread = replies;
  replies->thread = std::thread([r = replies.get()] { r->run(); });
  // The sending function as the engine's object, handed back through the global as the readers came.
  static JSClassRef sender_class = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "VelmoraPageChannelSend";
    definition.callAsFunction = send_call;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Offer*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  JSObjectRef sender = JSObjectMake(link.js, sender_class, new Offer(*offer));
  JSObjectSetProperty(link.js, js_global, key, sender, kJSPropertyAttributeNone, nullptr);
  JSCValue* send = jsc_value_object_get_property(global, name.c_str());
  JSObjectDeleteProperty(link.js, js_global, key, nullptr);
  JSStringRelease(key);
  g_object_unref(global);
  return send;
}

// One socket pair: [0] read here (non-blocking), [1] the program's.
bool socket_pair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

#ifdef VELMORA_TEST_HOOKS
// Test build, under a timing bench (VELMORA_BENCH set): the page's own clock counts whole
// milliseconds in this engine, too coarse for a stream's first chunk; `__velmoraClock()` gives
// the system's monotonic clock in milliseconds to the microsecond.
double bench_clock(gpointer) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void add_bench_clock(JSCContext* context, JSCValue* global) {
  const char* bench = std::getenv("VELMORA_BENCH");
  if (!bench || !*bench) return;
  JSCValue* clock = jsc_value_new_function(context, nullptr, G_CALLBACK(bench_clock), nullptr, nullptr, G_TYPE_DOUBLE, 0);
  jsc_value_object_set_property(global, "__velmoraClock", clock);
  g_object_unref(clock);
}
#endif

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  PageLink& link = g_links[page_id];
  // A new document: the old one's channel ends here.
  close_link(link);
  link.document = 0;
  const char* uri = webkit_frame_get_uri(frame);
  if (!may_open_channel(true, world == webkit_script_world_get_default(), uri ? uri : "", g_origin)) return;
  int channel[2], replies[2];
  if (!socket_pair(channel)) return;
  if (!socket_pair(replies)) {
    ::close(channel[0]);
    ::close(channel[1]);
    return;
  }
  // The replies' socket carries nothing the other way.
  ::shutdown(replies[0], SHUT_WR);
  const int theirs[2] = {channel[1], replies[1]};
  GUnixFDList* list = g_unix_fd_list_new_from_array(theirs, 2);  // owns them from here
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(std::string(kChannelMessage).c_str(), g_variant_new("(hh)", 0, 1), list);
  g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  link.fd = channel[0];
  link.replies_fd = replies[0];
  link.document = g_next_document++;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  link.js = JSGlobalContextRetain(webkit_frame_get_javascript_context_for_script_world(frame, world));
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto* offer = new Offer{page_id, link.document};
  JSCValue* take = jsc_value_new_function(
      context, nullptr, G_CALLBACK(take_channel), offer, [](gpointer p) { delete static_cast<Offer*>(p); },
      JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so the bridge removes it before any page script runs.
  jsc_value_object_define_property_data(global, std::string(kChannelGlobal).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        take);
#ifdef VELMORA_TEST_HOOKS
  add_bench_clock(context, global);
#endif
  g_object_unref(global);
  g_object_unref(take);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer id, GObject*) {
        auto it = g_links.find(GPOINTER_TO_SIZE(id));
        if (it == g_links.end()) return;
        close_link(it->second);
        g_links.erase(it);
      },
      GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  // The web process's main thread, which hands the page what the channel brings, and the
  // threads started from here (the sockets' readers) run as soon as they are woken.
  velmora::core::request_short_time_slice();
  // The program passes the application's origin.
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(data, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
