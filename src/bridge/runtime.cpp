#include "bridge/runtime.hpp"

#include <chrono>

namespace velmora::bridge {

ThreadPool::ThreadPool(size_t max_threads, unsigned idle_ms) : max_threads_(max_threads), idle_ms_(idle_ms) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : joinable_) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && threads_ < max_threads_) {
    ++threads_;
    std::thread t([this] { worker(); });
    if (idle_ms_ == 0) {
      joinable_.push_back(std::move(t));
    } else {
      t.detach();
    }
    return;
  }
  // Woken after the lock is let go: a thread woken while it is held would at once wait for it.
  lock.unlock();
  cv_.notify_one();
}

void ThreadPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = true;
      if (idle_ms_ == 0) {
        cv_.wait(lock);
      } else {
        woke = cv_.wait_for(lock, std::chrono::milliseconds(idle_ms_)) == std::cv_status::no_timeout;
      }
      --idle_;
      if (!woke && jobs_.empty()) {
        --threads_;
        return;
      }
    }
    if (stopping_ && jobs_.empty()) {
      --threads_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may escape a pool thread.
    }
    lock.lock();
  }
}

Runtime::Runtime()
    : workers_(std::max(2u, std::thread::hardware_concurrency()), 0),
      // Blocking work (HTTP, TLS probes, file caches) gets its own growing pool.
      blocking_(512, 10'000) {}

Runtime& Runtime::global() {
  // Never destroyed: pool threads may still be finishing when the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::post_to_main(std::function<void()> job) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard lock(poster_mutex_);
    poster = main_poster_;
  }
  if (poster) {
    poster(std::move(job));
  } else {
    job();
  }
}

void Runtime::set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(poster_mutex_);
  main_poster_ = std::move(poster);
}

}  // namespace velmora::bridge
