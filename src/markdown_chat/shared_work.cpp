/*
 * Threads claim indexes from one shared atomic counter until it passes `count`, and an item's
 * exception is kept under a mutex without stopping the other items.
 */
#include "markdown_chat/shared_work.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::markdown_chat::store_detail {

void share_among_threads(size_t count, size_t max_threads, size_t per_thread, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        each(i);
      } catch (...) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  // Rounds down: 10 items at 4 per thread give at most 2 threads, and 0 or 1 leaves the calling
  // thread alone.
  const size_t threads = std::min<size_t>(
      {max_threads, count / std::max<size_t>(1, per_thread), std::max(1u, std::thread::hardware_concurrency())});
  {
    // The block ends before `failed` is read, so the jthreads have joined by then.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace velmora::markdown_chat::store_detail
