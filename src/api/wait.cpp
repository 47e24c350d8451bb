/*
 * Blocks in poll(2) on two descriptors at once, the caller's and the stop's wake descriptor. Each
 * round checks the stop, then the deadline, and derives a fresh timeout from the time left, so an
 * early or interrupted wake-up just costs another round.
 */
#include "api/wait.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>

#include "base/stop.hpp"

namespace ostrel {

using Clock = std::chrono::steady_clock;

WaitResult wait_for_fd(int fd, short events, Clock::time_point deadline, const ShutdownFlag* stop) {
  const int stop_fd = stop != nullptr ? stop->wake_fd() : -1;
  while (true) {
    if (stop != nullptr && stop->load()) return WaitResult::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // A wait longer than INT_MAX milliseconds is split over several rounds.
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, INT_MAX));
    // Without a descriptor to wake it, the stop is looked at now and then.
    if (stop != nullptr && stop_fd < 0) {
      timeout_ms = std::min<int>(timeout_ms, static_cast<int>(ShutdownFlag::kFallbackCheck.count()));
    }
    // poll ignores an entry whose descriptor is negative and zeroes its revents, so either slot
    // may hold -1.
    pollfd watch[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(watch, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the deadline stays where it was
      return WaitResult::Failed;
    }
    // Tested before the socket: when both are ready, the stop wins.
    if (watch[1].revents != 0 || (stop != nullptr && stop->load())) return WaitResult::Stopped;
    if (fd >= 0 && watch[0].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace ostrel
