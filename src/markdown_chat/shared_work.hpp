#pragma once
// Work over many independent items shared among a few threads: the store's file reads and
// status calls wait on the kernel, not on each other.
#include <cstddef>
#include <functional>

namespace velmora::markdown_chat::store_detail {

// Calls `each(i)` for every i in [0, count), on up to `max_threads` threads (the calling one
// among them), one thread for every `per_thread` items at least; items are handed out one at a
// time, so slow ones do not hold the rest. Threads that cannot be started leave their share to
// the others. The first exception an item raises is raised again here once every thread is done.
void share_among_threads(size_t count, size_t max_threads, size_t per_thread, const std::function<void(size_t)>& each);

}  // namespace velmora::markdown_chat::store_detail
