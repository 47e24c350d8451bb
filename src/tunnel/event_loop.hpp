// The data plane's event loop: one thread sleeping in one epoll wait on a
// list of descriptors, each with what to do when it turns readable, until
// the next deadline its owner names at the latest; it never polls.
//
//   EventLoop loop(stop);
//   loop.add({tun_fd, [&] { send.tun_step(); }, [&] { return reader.pending(); }});
//   for (const auto& socket : sockets) loop.add({socket->fd(), [&] { receive.step(*socket); }});
//   for (const LoopWatch& w : watches) loop.add({w.fd, w.on_ready});
//   LoopEnd end = loop.run([&] { return next_deadline(); },      // wake by then at the latest
//                          [&](LoopTime now) { return after_wake(now); });  // true: leave
//
// Level-triggered: a source with more left than its handler takes at once is
// ready again at the next wait, after the others had their turn, so a flood
// on one of them starves neither the others nor a stop. Handlers run in the
// order the sources were added. The loop knows nothing of what the sources
// are; the stop flag's wake-up descriptor is its own.
#pragma once

#include <functional>
#include <vector>

#include "base/stop.hpp"
#include "engine/boot_clock.hpp"

namespace ostrel {

// The engine's clock (CLOCK_BOOTTIME): the loop's deadlines are the engine's.
using LoopClock = engine::BootClock;
using LoopTime = LoopClock::time_point;

// One more descriptor for the loop to wait on, and what to do on the loop
// thread when it turns readable (after that wake-up's packets). The handler
// must never block: it runs between two batches of packets.
struct LoopWatch {
  int fd = -1;
  std::function<void()> on_ready;
};

struct LoopSource {
  int fd = -1;  // -1: never waited on
  std::function<void()> on_ready;
  // Work that waits where no wait on the descriptor can see it (segments of
  // a super-packet already read): the loop does not sleep while it does.
  std::function<bool()> pending;
};

enum class LoopEnd { Stopped, Left };

class EventLoop {
 public:
  explicit EventLoop(const ShutdownFlag& stop);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void add(LoopSource source);

  // Until stop is seen set (checked before every wake-up's work), or until
  // after_wake, called at the end of every wake-up with the time then,
  // returns true. next_wake names the latest time to wake up at.
  LoopEnd run(const std::function<LoopTime()>& next_wake,
              const std::function<bool(LoopTime)>& after_wake);

 private:
  const ShutdownFlag& stop_;
  int epoll_;
  std::vector<LoopSource> sources_;
};

}  // namespace ostrel
