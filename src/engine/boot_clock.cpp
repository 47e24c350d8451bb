/*
 * Joins the seconds and nanoseconds of one kernel clock reading into a single nanosecond count,
 * the engine's TimePoint.
 */
#include "engine/boot_clock.hpp"

#include <time.h>

namespace ostrel::engine {

TimePoint BootClock::now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) +
                                                        std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace ostrel::engine
