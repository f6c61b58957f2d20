/*
 * Makes engine strings from UTF-16 or UTF-8 text, by the C-string call for ASCII without NUL and
 * the UTF-16 call otherwise. Worker threads do this for queued jobs: give queues one, a worker
 * fills `made` and sets `done`, and the giver polls or waits for that under the same mutex.
 */
#include "string_making.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utf16_text.hpp"

namespace velmora::page {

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

JSStringRef string_of_utf8(const unsigned char* bytes, size_t n, std::string& narrow, std::u16string& wide) {
  bool plain = true;
  size_t i = 0;
#if defined(__SSE2__)
  for (; plain && i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // The first mask marks bytes from 0x80 up, the second NULs; 20 bytes take one block here and
    // four steps below.
    plain = (_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) == 0;
  }
#endif
  for (; plain && i < n; ++i) plain = bytes[i] != 0 && bytes[i] < 0x80;
  if (plain) {
    // Copied for the closing NUL, which a span of the buffer lacks.
    narrow.assign(reinterpret_cast<const char*>(bytes), n);
    return JSStringCreateWithUTF8CString(narrow.c_str());
  }
  wide.clear();
  Utf16Text decoder;
  decoder.feed(bytes, n, wide);
  decoder.finish(wide);
  return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(wide.data()), wide.size());
}

JSValueRef string_value(JSContextRef js, const std::u16string& text) {
  std::string narrow;
  JSStringRef s = engine_string(text, narrow);
  JSValueRef v = JSValueMakeString(js, s);
  JSStringRelease(s);
  return v;
}

StringMakers::StringMakers() {
  for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
}

StringMakers::~StringMakers() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker between its check and its sleep cannot miss the wake-up.
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void StringMakers::give(std::shared_ptr<StringJob> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
}

bool StringMakers::done(const StringJob& job) {
  std::lock_guard lock(mutex_);
  // Reading true under the lock also makes the worker's writes to `made` visible here.
  return job.done;
}

void StringMakers::wait(const StringJob& job) {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return job.done; });
}

void StringMakers::run() {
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
    // Made outside the lock, so the workers run side by side and a later job may finish first.
    for (auto [at, n] : job->spans) job->made.push_back(string_of_utf8(job->base + at, n, narrow, wide));
    {
      std::lock_guard lock(mutex_);
      job->done = true;
    }
    finished_.notify_all();
  }
}

}  // namespace velmora::page
