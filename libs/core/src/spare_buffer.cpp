/*
 * Holds on to at most one large string allocation for the whole process, so that a later caller
 * can take it over. keep_spare_buffer puts a buffer in the slot with a deadline, take_spare_buffer
 * empties the slot, and a background thread, started by the first accepted keep, frees what is
 * still there once the deadline passes. A capacity below kSpareSmallest counts as an empty slot,
 * and the mutex guards both buffer and deadline.
 */
#include "velmora/core/spare_buffer.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace velmora::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Spare {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::string buffer;
  Clock::time_point until{};
  // Declared last: stopped and joined first when the process ends.
  std::jthread reaper;

  // Frees the buffer once its time has passed without a take or a newer keep.
  void reap(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (buffer.capacity() < kSpareSmallest) {
        changed.wait(lock, stop, [this] { return buffer.capacity() >= kSpareSmallest; });
        continue;
      }
      if (Clock::now() < until) {
        // The predicate is constantly false, so notifications do not end this wait. Afterwards the
        // loop compares the clock with the deadline again, which honours a later keep.
        changed.wait_until(lock, stop, until, [] { return false; });
        continue;
      }
      std::string old = std::exchange(buffer, std::string());
      lock.unlock();
      old = std::string();  // freed outside the lock
      lock.lock();
    }
  }
};

Spare& spare() {
  static Spare s;
  return s;
}

}  // namespace

std::string take_spare_buffer(size_t at_least) {
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  if (s.buffer.capacity() < at_least || s.buffer.capacity() < kSpareSmallest) return {};
  return std::exchange(s.buffer, std::string());
}

void keep_spare_buffer(std::string&& buffer, std::chrono::milliseconds kept) {
  if (buffer.capacity() < kSpareSmallest || buffer.capacity() > kSpareLargest) return;
  Spare& s = spare();
  // Declared outside the locked block so that a replaced buffer is freed after the mutex is
  // released.
  std::string old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.buffer, std::move(buffer));
    s.until = Clock::now() + kept;
    if (!s.reaper.joinable()) s.reaper = std::jthread([&s](std::stop_token stop) { s.reap(stop); });
  }
  s.changed.notify_all();
}

bool spare_buffer_kept() {
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  return s.buffer.capacity() >= kSpareSmallest;
}

}  // namespace velmora::core
