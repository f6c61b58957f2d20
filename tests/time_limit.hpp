#pragma once
// For calls that must never hang (a named pipe where a file was expected): runs the call on a
// thread of its own and waits for it at most `limit`. A call that overruns stays blocked on its
// thread and the test fails; the test process ends it when it exits.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace velmora::testing {

template <class F>
bool finishes_within(std::chrono::milliseconds limit, F&& call) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, call = std::forward<F>(call)]() mutable {
    call();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace velmora::testing
