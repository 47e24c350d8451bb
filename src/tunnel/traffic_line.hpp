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
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "tunnel/event_loop.hpp"
#include "tunnel/peer_table.hpp"

namespace ostrel {

inline constexpr std::chrono::milliseconds kTrafficLineInterval{30'000};

// Where a running tunnel's own lines go (the traffic line, "shutdown");
// empty: standard error as progress lines (base/progress_line.hpp).
using TunnelLineSink = std::function<void(std::string_view)>;

// Writes the line now, with the counters as they are, to `sink`.
void write_traffic_line(const TunnelStats& stats, const TunnelLineSink& sink = {});

// Writes the line at `due` and every interval after it until it goes; then
// `due` holds the next line's time. A `due` of LoopTime{} (none yet) starts
// one interval from now.
class TrafficLineStandIn {
 public:
  TrafficLineStandIn(std::shared_ptr<const TunnelStats> stats, LoopTime& due,
                     std::chrono::milliseconds interval = kTrafficLineInterval,
                     TunnelLineSink sink = {});
  TrafficLineStandIn(const TrafficLineStandIn&) = delete;
  TrafficLineStandIn& operator=(const TrafficLineStandIn&) = delete;
  ~TrafficLineStandIn();  // stops and joins the thread

 private:
  void run();
  std::shared_ptr<const TunnelStats> stats_;
  LoopTime& due_;
  std::chrono::milliseconds interval_;
  TunnelLineSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrel
