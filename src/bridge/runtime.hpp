#pragma once
// The task runtime: a fixed worker pool for short tasks, a growing pool for blocking work,
// and a way back to the main thread.
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora::bridge {

class ThreadPool {
 public:
  // max_threads threads at most; threads start lazily and idle ones leave after idle_ms
  // (idle_ms 0: threads stay).
  ThreadPool(size_t max_threads, unsigned idle_ms);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void post(std::function<void()> job);

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t max_threads_;
  unsigned idle_ms_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> joinable_;
};

class Runtime {
 public:
  // The process-wide runtime, created on first use.
  static Runtime& global();

  // Runs a short task on the worker pool.
  void spawn(std::function<void()> job) { workers_.post(std::move(job)); }

  // Runs blocking work on the blocking pool. The future yields the value, or the text of a
  // join failure when the closure threw.
  template <class F, class R = std::invoke_result_t<F>>
  std::future<std::expected<R, std::string>> spawn_blocking(F f) {
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto fut = promise->get_future();
    blocking_.post([promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value({});
        } else {
          promise->set_value(f());
        }
      } catch (const std::exception& e) {
        promise->set_value(std::unexpected(std::string("task panicked: ") + e.what()));
      } catch (...) {
        promise->set_value(std::unexpected(std::string("task panicked")));
      }
    });
    return fut;
  }

  // Posts `job` to the main thread. Before the shell installs its poster (unit tests), the
  // job runs on the calling thread.
  void post_to_main(std::function<void()> job);
  void set_main_poster(std::function<void(std::function<void()>)> poster);

 private:
  Runtime();
  ThreadPool workers_;
  ThreadPool blocking_;
  std::mutex poster_mutex_;
  std::function<void(std::function<void()>)> main_poster_;
};

}  // namespace velmora::bridge
