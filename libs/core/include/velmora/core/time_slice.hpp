#pragma once
// A thread that mostly sleeps and wakes to hand work on (a main loop, a socket's reader or
// writer, a command's thread) asks the kernel for a short time slice. Woken while another thread
// runs on the processor it is put on, it would otherwise wait for that thread's whole slice
// (about 3 ms) before it runs; with a short one it runs at once. Its share of the processor is
// unchanged. Threads inherit the request from the thread that starts them. Header only (the
// web-process extension uses it too); a request kernels without it ignore.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::core {

inline constexpr uint64_t kShortTimeSliceNs = 100'000;

// For the calling thread; its policy and niceness stay as they are. False when the kernel
// refused (or the thread's policy is not a time-shared one).
inline bool request_short_time_slice(uint64_t slice_ns = kShortTimeSliceNs) {
#if defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  // The kernel's struct sched_attr (its first version, 56 bytes).
  struct Attr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return false;
  constexpr uint64_t kResetOnFork = 0x01;
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = slice_ns;  // for time-shared threads: the slice asked for
  attr.deadline = attr.period = 0;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  (void)slice_ns;
  return false;
#endif
}

}  // namespace velmora::core
