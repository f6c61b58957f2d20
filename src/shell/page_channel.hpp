#pragma once
// The program's end of a document's page channel (the socket the web-process extension handed
// over): records for the page's bridge, written in order by one writer thread. No GTK type.
// The other direction (the bridge's calls) is read by the main loop (page_link.cpp).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "page_rules.hpp"

namespace velmora::shell {

class PageChannel {
 public:
  // Queued bytes past which a sender that may wait does (the page is behind).
  static constexpr size_t kQueueLimit = 1u << 20;

  // Takes the socket `fd`. `large_freed` runs on the writer thread after a payload of a
  // megabyte or more was written and freed.
  explicit PageChannel(int fd, std::function<void()> large_freed = {});
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Queues one record (page_rules.hpp) for the body `token`. With `wait`, waits while the page is
  // behind, looking every 200 ms whether `gone` says the page left. False once the channel is
  // closed or broken (the page stopped reading), `gone` is true, or the payload cannot be framed.
  bool send(char kind, std::string_view token, std::string payload, bool wait = false,
            const std::function<bool()>& gone = {});
  // The same, for a payload in pieces written from where they are; `keep` holds what they point
  // into until the record was written.
  bool send_pieces(char kind, std::string_view token, std::vector<std::string_view> pieces,
                   std::shared_ptr<const void> keep, bool wait = false, const std::function<bool()>& gone = {});
  // Ends the channel: queued records are dropped, every later send fails.
  void close();
  bool open();
  // The socket, for the main loop's reading of what the page writes the other way.
  int fd() const { return fd_; }

 private:
  // Records up to this size may be written by their sender's thread.
  static constexpr size_t kDirectBytes = 256 * 1024;
  struct Record {
    char head[page::kRecordHead];
    std::string payload;
    size_t skip = 0;  // bytes its sender already wrote
    // Or, in place of `payload`, its pieces and what holds them.
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> keep;
    size_t size() const;
  };
  bool queue(Record record, bool wait, const std::function<bool()>& gone);
  void write_loop();
  void fail_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool writing_ = false;  // the writer thread has records out of the queue
  int fd_;
  std::function<void()> large_freed_;
  std::thread writer_;
};

}  // namespace velmora::shell
