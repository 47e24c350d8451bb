#include "base/stop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace ostrel {

using Clock = std::chrono::steady_clock;

Stop::Stop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::request() noexcept {
  flag_.store(true);
  if (wake_) {
    const std::uint64_t one = 1;
    const int saved = errno;
    (void)!::write(wake_.get(), &one, sizeof one);
    errno = saved;
  }
}

bool Stop::wait_for(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (!requested()) {
    if (!wake_) {
      // No descriptor to wait on: look at the flag every 10 ms.
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10),
                                                            deadline - Clock::now()));
      continue;
    }
    const WaitResult r = wait_for_fd(-1, 0, deadline, this);
    if (r == WaitResult::TimedOut) return false;
    if (r == WaitResult::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

WaitResult wait_for_fd(int fd, short events, Clock::time_point deadline, const Stop* stop) {
  while (true) {
    if (stop != nullptr && stop->requested()) return WaitResult::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, INT_MAX));

    pollfd watch[2] = {{fd, events, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    // Without a stop descriptor a requested stop is seen within 50 ms.
    const bool stop_pollable = stop != nullptr && stop->fd() >= 0;
    const int limit = stop != nullptr && !stop_pollable ? std::min(timeout_ms, 50) : timeout_ms;
    const int ready = ::poll(watch, 2, limit);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the deadline stays where it was
      return WaitResult::Failed;
    }
    if (watch[1].revents != 0 || (stop != nullptr && stop->requested())) return WaitResult::Stopped;
    if (fd >= 0 && watch[0].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace ostrel
