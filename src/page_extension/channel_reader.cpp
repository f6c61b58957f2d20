#include "channel_reader.hpp"

#include <glib-unix.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "string_making.hpp"

namespace velmora::page {

static gboolean deliver_channel(gpointer data);
static gboolean read_on_main_loop(gint, GIOCondition, gpointer data);

ChannelBatch ChannelReader::take_read(const unsigned char* bytes, size_t n) {
  ChannelBatch batch;
  parser.parse(bytes, n, batch.bytes, batch.texts);
  for (auto& t : batch.texts) {
    batch.strings.push_back(engine_string(t, narrow));
    batch.string_bytes += 2 * t.size();
    parser.recycle(std::move(t));
  }
  batch.texts.clear();
  return batch;
}

// Appends `more` to `into` (a text record is never joined across reads).
static void append_batch(ChannelBatch& into, ChannelBatch&& more) {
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
    // a stream once a megabyte's worth waits (each is a copy of what the page holds).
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
static void hand_to_page(const ReaderPtr& reader, ChannelBatch& batch) {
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
static void end_channel(const ReaderPtr& reader) {
  auto it = g_links.find(reader->page_id);
  if (it != g_links.end() && it->second.channel_reader == reader) end_link(reader->page_id);
}

// On the main loop: what the reader thread queued goes to the page; then, if the program closed
// the channel, its end.
static gboolean deliver_channel(gpointer data) {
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

static gboolean read_on_main_loop(gint, GIOCondition, gpointer data) {
  const ReaderPtr reader = *static_cast<ReaderPtr*>(data);
  return reader->read_here() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace velmora::page
