// The program's end of the page channel: senders (the HTTP bridge's pool threads for a stream,
// the main loop for end marks and replies) write a small record straight into the socket when
// nothing is queued ahead of it and the socket takes it at once; otherwise they queue it, and one
// thread per channel writes what is queued in order, many at once with one sendmsg, straight from
// the strings queued (the kernel copies them once). A sender that may wait is held while more than kQueueLimit bytes wait, so a page that
// reads slowly holds the HTTP client back, and TCP the server; the main loop never waits.
#include "shell/page_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>


namespace velmora::shell {

PageChannel::PageChannel(int fd, std::function<void()> large_freed) : fd_(fd), large_freed_(std::move(large_freed)) {
  // The writer thread blocks in its writes; the page reads in large pieces.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  const int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  writer_ = std::thread([this] { write_loop(); });
}

PageChannel::~PageChannel() {
  close();
  writer_.join();
  ::close(fd_);
}

void PageChannel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  // Wakes the writer out of a blocked write; the page's reader sees the end.
  ::shutdown(fd_, SHUT_RDWR);
  changed_.notify_all();
}

bool PageChannel::open() {
  std::lock_guard lock(mutex_);
  return !closed_;
}

size_t PageChannel::Record::size() const {
  size_t n = payload.size();
  for (auto p : pieces) n += p.size();
  return n;
}

namespace {

// A record's head: kind, payload length, token.
void frame(char (&head)[page::kRecordHead], char kind, std::string_view token, size_t size) {
  head[0] = kind;
  const auto n = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::memcpy(head + 5, token.data(), token.size());
}

}  // namespace

bool PageChannel::send(char kind, std::string_view token, std::string payload, bool wait,
                       const std::function<bool()>& gone) {
  if (token.size() != page::kTokenLength || payload.size() > std::numeric_limits<uint32_t>::max()) return false;
  Record record;
  frame(record.head, kind, token, payload.size());
  record.payload = std::move(payload);
  return queue(std::move(record), wait, gone);
}

bool PageChannel::send_pieces(char kind, std::string_view token, std::vector<std::string_view> pieces,
                              std::shared_ptr<const void> keep, bool wait, const std::function<bool()>& gone) {
  Record record;
  record.pieces = std::move(pieces);
  const size_t size = record.size();
  if (token.size() != page::kTokenLength || size > std::numeric_limits<uint32_t>::max()) return false;
  frame(record.head, kind, token, size);
  record.keep = std::move(keep);
  return queue(std::move(record), wait, gone);
}

bool PageChannel::queue(Record record, bool wait, const std::function<bool()>& gone) {
  std::unique_lock lock(mutex_);
  while (wait && !closed_ && queued_bytes_ > kQueueLimit) {
    changed_.wait_for(lock, std::chrono::milliseconds(200));
    if (gone && gone()) return false;
  }
  if (closed_) return false;
  if (queue_.empty() && !writing_ && record.pieces.empty() && record.payload.size() <= kDirectBytes) {
    // Nothing ahead of it: straight into the socket from this thread, without waiting (the
    // writer thread's wake-up is off the way of a stream's first piece); what the socket does
    // not take is queued.
    iovec parts[2] = {{record.head, sizeof record.head}, {record.payload.data(), record.payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = record.payload.empty() ? 1 : 2;
    ssize_t sent;
    do sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      fail_locked();
      return false;
    }
    record.skip = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (record.skip == sizeof record.head + record.payload.size()) return true;
  }
  queued_bytes_ += sizeof record.head + record.size() - record.skip;
  queue_.push_back(std::move(record));
  // The writer is woken once the lock is let go (woken under it, it would at once wait for it).
  lock.unlock();
  changed_.notify_all();
  return true;
}

void PageChannel::fail_locked() {
  // The page stopped reading (its document went): everything after fails.
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
}

void PageChannel::write_loop() {
  std::vector<iovec> parts;
  for (;;) {
    std::deque<Record> batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      // Two parts per record (more for one in pieces), written 1024 at a time.
      const size_t take = std::min<size_t>(queue_.size(), 512);
      for (size_t i = 0; i < take; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
    }
    parts.clear();
    size_t bytes = 0;
    bool large = false;
    for (auto& r : batch) {
      // A record the sender began writing itself goes on from where it stopped.
      if (r.skip < sizeof r.head) parts.push_back({r.head + r.skip, sizeof r.head - r.skip});
      const size_t from = r.skip > sizeof r.head ? r.skip - sizeof r.head : 0;
      if (from < r.payload.size()) parts.push_back({r.payload.data() + from, r.payload.size() - from});
      for (auto piece : r.pieces)
        if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
      bytes += sizeof r.head + r.size() - r.skip;
      large = large || r.size() >= (1u << 20);
    }
    size_t first = 0;
    bool failed = false;
    while (first < parts.size()) {
      msghdr msg{};
      msg.msg_iov = parts.data() + first;
      msg.msg_iovlen = std::min<size_t>(parts.size() - first, 1024);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      size_t left = static_cast<size_t>(n);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (first < parts.size()) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
    batch.clear();
    if (large && large_freed_) large_freed_();
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (failed) {
      fail_locked();
      return;
    }
    queued_bytes_ -= std::min(queued_bytes_, bytes);
    changed_.notify_all();
  }
}

}  // namespace velmora::shell
