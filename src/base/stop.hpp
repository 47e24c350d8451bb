// A stop request that every wait of a connection can see at once: an atomic
// flag for loops that look at it between steps, and a descriptor that becomes
// readable when the stop is requested, for waits that poll.
//
//   Stop stop;                                   // one per connection
//   signal handler: stop.request();              // async-signal-safe
//   WaitResult r = wait_for_fd(sock, POLLIN, deadline, &stop);
//   if (r == WaitResult::Stopped) return fail("stopped");
//   if (stop.wait_for(30s)) return;              // a sleep that a stop cuts short
#pragma once

#include <atomic>
#include <chrono>

#include "base/unique_fd.hpp"

namespace ostrel {

class Stop {
 public:
  Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Sets the flag and wakes every waiter. Safe in a signal handler and from
  // any thread; further requests change nothing.
  void request() noexcept;
  bool requested() const noexcept { return flag_.load(); }
  // Readable once requested (never drained: it stays readable).
  int fd() const noexcept { return wake_.get(); }
  // The flag alone, for loops that test it once per pass.
  const std::atomic<bool>& flag() const noexcept { return flag_; }

  // Sleeps for the time given or until a stop; true when stopped.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> flag_{false};
  UniqueFd wake_;  // eventfd; -1 only when the system had none to give
};

enum class WaitResult { Ready, TimedOut, Stopped, Failed };

// Waits until fd reports one of events (poll(2) bits; errors and hang-ups
// count as ready), the deadline passes, or stop (may be null) is requested.
// Interruptions by signals neither end the wait nor move the deadline.
// Failed leaves errno set.
WaitResult wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       const Stop* stop);

}  // namespace ostrel
