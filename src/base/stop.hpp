// The stop request of one connection: a flag set once and never reset, with
// a descriptor that turns readable when it is set, so that a thread asleep in
// poll or epoll wakes at once instead of looking at the flag now and then.
//
//   ShutdownFlag stop;                       // not set
//   stop.store(true);                        // any thread, or a signal handler
//   if (stop.load()) return;
//   epoll_ctl(ep, EPOLL_CTL_ADD, stop.wake_fd(), ...);  // readable once set
//   if (stop.wait_for(30s)) return;          // sleeps until set or timeout
#pragma once

#include <atomic>
#include <chrono>

namespace ostrel {

class ShutdownFlag {
 public:
  explicit ShutdownFlag(bool set = false);
  ShutdownFlag(const ShutdownFlag&) = delete;
  ShutdownFlag& operator=(const ShutdownFlag&) = delete;
  ~ShutdownFlag();

  bool load() const noexcept { return set_.load(); }

  // store(true) sets the flag and wakes every waiter; async-signal-safe
  // (an atomic store and one write(2); errno is kept). A connection's flag
  // is never reset; store(false) is there for completeness.
  void store(bool value) noexcept;

  // Readable (and never drained) from the moment the flag is set; -1 when
  // no descriptor could be made, in which case waiters must look at the flag
  // at least every kFallbackCheck.
  int wake_fd() const noexcept { return fd_; }

  // Sleeps until the flag is set or timeout passes; true when set.
  bool wait_for(std::chrono::milliseconds timeout) const;

  static constexpr std::chrono::milliseconds kFallbackCheck{50};

 private:
  std::atomic<bool> set_;
  int fd_ = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace ostrel
