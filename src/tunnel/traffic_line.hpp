// The traffic line, "[ostrel] tx={sent} rx={received}", every 30 seconds on
// one rhythm for the whole connection: the pump writes it while it runs
// (PumpControl::traffic_line_due keeps the next line's time across its
// runs), and a stand-in thread while the connection is away from the pump,
// joining the server again.
//
//   LoopTime due{};                                   // the connection's
//   control.traffic_line_due = &due;  run_pump(...);  // left: a rejoin
//   { TrafficLineStandIn lines(stats, due);  rejoin(); }
//   run_pump(...);                                    // the rhythm goes on
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tunnel/event_loop.hpp"
#include "tunnel/peer_table.hpp"

namespace ostrel {

inline constexpr std::chrono::milliseconds kTrafficLineInterval{30'000};

// Writes the line now, with the counters as they are.
void write_traffic_line(const TunnelStats& stats);

// Writes the line at `due` and every interval after it until it goes; then
// `due` holds the next line's time. A `due` of LoopTime{} (none yet) starts
// one interval from now.
class TrafficLineStandIn {
 public:
  TrafficLineStandIn(std::shared_ptr<const TunnelStats> stats, LoopTime& due,
                     std::chrono::milliseconds interval = kTrafficLineInterval);
  TrafficLineStandIn(const TrafficLineStandIn&) = delete;
  TrafficLineStandIn& operator=(const TrafficLineStandIn&) = delete;
  ~TrafficLineStandIn();  // stops and joins the thread

 private:
  void run();
  std::shared_ptr<const TunnelStats> stats_;
  LoopTime& due_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrel
