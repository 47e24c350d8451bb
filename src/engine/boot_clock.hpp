// The engine's clock, and the time types of everything that runs on it.
//
//   const TimePoint now = BootClock::now();   // or boot_now()
//   if (now - created >= kRejectAfterTime) ...
#pragma once

#include <chrono>

namespace ostrel::engine {

// The engine's clock: CLOCK_BOOTTIME, which keeps counting while the machine
// is suspended (as the kernel's WireGuard does), so that after a resume a
// session's age includes the sleep and a stale session is known at once.
// A clock type of its own: its readings (the engine's timers, the pump's
// deadlines) and steady_clock's (CLOCK_MONOTONIC, which stops in a suspend)
// cannot be compared, subtracted or assigned to one another.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Duration = BootClock::duration;
using TimePoint = BootClock::time_point;

inline TimePoint boot_now() noexcept { return BootClock::now(); }

}  // namespace ostrel::engine
