/*
 * Sleeps in epoll on the stop descriptor and the sources, then runs the handlers that are due and
 * lets after_wake decide whether to leave. A source's epoll tag is its position in sources_ plus
 * one, which is how run maps an event back to its handler. The per-source arrays are sized once
 * when run starts, so sources have to be added before that.
 */
#include "tunnel/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sys/epoll.h>
#include <unistd.h>

namespace ostrel {
namespace {

// The stop flag's wake-up descriptor; sources are numbered from 1.
constexpr std::uint32_t kStop = 0;

// The wait until `at`, in whole milliseconds rounded up, for epoll_wait.
int wait_ms(LoopTime now, LoopTime at) {
  if (at <= now) return 0;
  // Rounding down would turn a deadline 0.4 ms away into a zero wait and spin until it passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

void watch(int epoll, int fd, std::uint32_t tag) {
  if (epoll < 0 || fd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = tag;
  (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

EventLoop::EventLoop(const ShutdownFlag& stop)
    : stop_(stop), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  watch(epoll_, stop_.wake_fd(), kStop);
}

EventLoop::~EventLoop() {
  if (epoll_ >= 0) ::close(epoll_);
}

void EventLoop::add(LoopSource source) {
  sources_.push_back(std::move(source));
  watch(epoll_, sources_.back().fd, static_cast<std::uint32_t>(sources_.size()));
}

LoopEnd EventLoop::run(const std::function<LoopTime()>& next_wake,
                       const std::function<bool(LoopTime)>& after_wake) {
  const bool stop_wakes = stop_.wake_fd() >= 0 && epoll_ >= 0;
  std::vector<bool> ready(sources_.size());
  std::vector<epoll_event> events(sources_.size() + 1);
  while (!stop_.load()) {
    LoopTime now = LoopClock::now();
    LoopTime wake = next_wake();
    // With nothing to interrupt the sleep on a stop, its length is capped so that the flag is
    // still looked at.
    if (!stop_wakes) wake = std::min(wake, now + ShutdownFlag::kFallbackCheck);
    for (const LoopSource& source : sources_) {
      if (source.pending && source.pending()) wake = now;
    }

    int count = -1;
    if (epoll_ >= 0) {
      count =
          ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms(now, wake));
    } else {
      // No epoll instance (out of descriptors): look at everything often.
      ::usleep(1000);
      ready.assign(sources_.size(), true);
    }
    if (stop_.load()) break;
    // A failed wait leaves count at -1: no event is read, but pending work and after_wake still
    // get their turn.
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u32 != kStop) ready[events[i].data.u32 - 1] = true;
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const LoopSource& source = sources_[i];
      // Asked again after the wait, so pending work runs even without an event on its descriptor.
      if (!ready[i] && !(source.pending && source.pending())) continue;
      ready[i] = false;
      source.on_ready();
    }
    if (after_wake(LoopClock::now())) return LoopEnd::Left;
  }
  return LoopEnd::Stopped;
}

}  // namespace ostrel
