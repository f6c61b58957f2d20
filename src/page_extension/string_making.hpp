#pragma once
// The page's strings made off its main thread: chunk texts and a tape reply's strings become the
// script engine's own strings on the reader threads (and on a few string makers beside the
// replies' reader), so the main loop only hands them over.
#include <JavaScriptCore/JavaScript.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::page {

// An engine string of a decoded text: one of 8-bit characters when the text is ASCII (half the
// memory in the page; token streams are), else of the UTF-16 text as it is. `narrow` is the
// caller's buffer.
JSStringRef engine_string(const std::u16string& text, std::string& narrow);

// An engine string of UTF-8 bytes: ASCII without NUL as 8-bit characters, else decoded as the
// page's decoder would (an invalid byte becomes U+FFFD). `narrow` and `wide` are the caller's
// buffers.
JSStringRef string_of_utf8(const unsigned char* bytes, size_t n, std::string& narrow, std::u16string& wide);

// The page's string value of a decoded text.
JSValueRef string_value(JSContextRef js, const std::u16string& text);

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
  StringMakers();
  ~StringMakers();
  StringMakers(const StringMakers&) = delete;
  StringMakers& operator=(const StringMakers&) = delete;

  void give(std::shared_ptr<StringJob> job);
  bool done(const StringJob& job);
  void wait(const StringJob& job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<std::shared_ptr<StringJob>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::page
