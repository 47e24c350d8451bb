/*
 * Pairs an atomic flag with an eventfd, so that one store changes what load returns and also wakes
 * sleepers in poll. The flag is written before the descriptor, so a thread woken by it reads the
 * new value. The flag alone decides; the descriptor just ends the sleep early.
 */
#include "base/stop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ostrel {

ShutdownFlag::ShutdownFlag(bool set)
    : set_(set), fd_(::eventfd(set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownFlag::~ShutdownFlag() {
  if (fd_ >= 0) ::close(fd_);
}

void ShutdownFlag::store(bool value) noexcept {
  set_.store(value);
  if (fd_ < 0) return;
  const int saved = errno;
  std::uint64_t count = 1;
  // Clearing drains the descriptor, so that waiters do not wake for nothing.
  [[maybe_unused]] const ssize_t n =
      value ? ::write(fd_, &count, sizeof count) : ::read(fd_, &count, sizeof count);
  errno = saved;
}

bool ShutdownFlag::wait_for(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!load()) {
    // Rounded up, so that 0.4 ms left sleeps 1 ms instead of timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const auto slice = fd_ >= 0 ? left : std::min(left, kFallbackCheck);
    pollfd wake{fd_, POLLIN, 0};
    (void)::poll(&wake, fd_ >= 0 ? 1 : 0,
                 static_cast<int>(std::min<long long>(slice.count(), 1 << 30)));
  }
  return true;
}

}  // namespace ostrel
