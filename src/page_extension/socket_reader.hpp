#pragma once
// What a document's two reader threads (the channel's and the replies') have in common.
#include <glib.h>
#include <JavaScriptCore/JavaScript.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::page {

// What a document's two reader threads share: the socket, the thread, the flags the main loop and
// the thread read under `mutex`, and the strings the page has been given, which the thread
// releases (the main loop frees none).
struct SocketReader {
  int fd = -1;
  guint64 page_id = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable taken;
  bool stop = false, ended = false, scheduled = false;
  std::vector<JSStringRef> released;
  size_t released_characters = 0;
  // Written by give_back: a thread waiting for bytes releases what came back meanwhile.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  SocketReader() = default;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // From the main loop: strings the page now holds go back to the thread to be released.
  void give_back(std::vector<JSStringRef>& strings) {
    if (strings.empty()) return;
    {
      std::lock_guard lock(mutex);
      if (stop) return;  // then their owner releases them
      for (JSStringRef s : strings) released_characters += JSStringGetLength(s);
      released.insert(released.end(), strings.begin(), strings.end());
      strings.clear();
    }
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  // From the thread: waits until `which` (the socket unless said) has bytes (or was shut down),
  // releasing the strings that come back meanwhile; poll's answer (-1 with EINTR: ask again).
  int wait_readable(int which = -1) {
    if (which < 0) which = fd;
    for (;;) {
      pollfd p[2] = {{which, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(p, wake_fd >= 0 ? 2 : 1, -1);
      if (ready < 0) return ready;
      if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
        uint64_t count;
        while (::read(wake_fd, &count, sizeof count) > 0) {
        }
        release_given();
      }
      if (p[0].revents) return ready;
    }
  }
  void release_given() {
    std::vector<JSStringRef> given;
    {
      std::lock_guard lock(mutex);
      given.swap(released);
      released_characters = 0;
    }
    for (JSStringRef s : given) JSStringRelease(s);
  }
  // Whether more than `characters` wait to be released.
  bool holding_more_than(size_t characters) {
    std::lock_guard lock(mutex);
    return released_characters > characters;
  }
  // From the main loop: the thread stops (the socket shut down under it wakes it out of its wait
  // for bytes) and is joined.
  void halt() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    taken.notify_all();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread.join();
    release_given();
  }
  // From the thread, under `mutex`: the main loop is asked once to run `deliver` for `self`.
  template <class Reader>
  void schedule(GSourceFunc deliver, std::shared_ptr<Reader> self) {
    if (scheduled) return;
    scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new std::shared_ptr<Reader>(std::move(self)),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Reader>*>(p); });
  }
};

}  // namespace velmora::page
