#include "reply_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

#include "velmora/core/large_pages.hpp"

namespace velmora::page {

static gboolean deliver_replies(gpointer data);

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
    RecordHead head;
    while (!head.whole()) {
      // Between replies: the strings the page has been given are released (those of a reply
      // still coming in wait, off its way), now and as they come back while the socket is quiet.
      release_given();
      if (wait_readable() < 0 && errno == EINTR) continue;
      const ssize_t n = read_some(head.rest(), head.missing());
      if (n <= 0) return hand_over({}, true);
      head.added(static_cast<size_t>(n));
    }
    const size_t length = head.length();
    // One byte more than the reply: room for a string's closing NUL.
    auto* text = static_cast<unsigned char*>(g_try_malloc(length + 1));
    if (!text) return hand_over({}, true);
    velmora::core::advise_large_pages(text, length + 1);
    ReplyPart reply;
    ReplyFrame frame(head, text, reply.built);
    reply.token = frame.token();
    reply.tape = frame.tape();
    size_t got = 0;
    // The strings' jobs given and not yet taken back, in order; taken back into the reply's
    // strings as they are done (`all`: waiting for every one).
    std::deque<std::shared_ptr<StringJob>> jobs;
    auto give = [&] {
      if (frame.spans().empty()) return;
      if (!makers) makers = std::make_unique<StringMakers>();
      auto job = std::make_shared<StringJob>();
      job->base = text;
      job->spans.swap(frame.spans());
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
      if (!reply.tape || frame.refused()) continue;
      frame.arrived(got);
      if (frame.spans().size() >= kStringChunk) give();
      take_back(false);
    }
    give();
    take_back(true);  // the buffer is the jobs' until they are done
    if (broken) {
      g_free(text);
      return hand_over({}, true);
    }
    if (reply.tape) {
      reply.readable = frame.readable();  // else null for the page: "not JSON"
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
static JSValueRef typed_array(JSContextRef js, JSTypedArrayType type, const std::vector<T>& items) {
  JSObjectRef array = JSObjectMakeTypedArray(js, type, items.size(), nullptr);
  void* bytes = array ? JSObjectGetTypedArrayBytesPtr(js, array, nullptr) : nullptr;
  if (!bytes) return JSValueMakeNull(js);
  if (!items.empty()) std::memcpy(bytes, items.data(), items.size() * sizeof(T));
  return array;
}

// Runs `work` inside a call of the engine's, which holds the engine's lock across the many
// calls `work` makes (each of them would otherwise take and release it).
static void with_engine_lock(JSContextRef js, const std::function<void()>& work) {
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
static void append_strings(JSContextRef js, JSObjectRef all, const std::vector<JSStringRef>& strings) {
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
static gboolean deliver_replies(gpointer data) {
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
                                    typed_array(js, kJSTypedArrayTypeUint32Array, part.built.steps),
                                    typed_array(js, kJSTypedArrayTypeFloat64Array, part.built.numbers),
                                    strings,
                                    string_value(js, part.built.keys),
                                    typed_array(js, kJSTypedArrayTypeUint32Array, part.built.key_ends)};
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

}  // namespace velmora::page
