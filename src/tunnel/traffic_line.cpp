#include "tunnel/traffic_line.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/byte_count.hpp"
#include "base/progress_line.hpp"

namespace ostrel {

// Counter texts fit in a string's inline storage and the line is put
// together on the stack, so the loop stays free of allocations.
void write_traffic_line(const TunnelStats& stats, const TunnelLineSink& sink) {
  const std::string tx = format_pump_count(stats.tx.load());
  const std::string rx = format_pump_count(stats.rx.load());
  char line[96];
  const int length = std::snprintf(line, sizeof line, "tx=%s rx=%s", tx.c_str(), rx.c_str());
  if (length <= 0) return;
  const std::string_view text(line, std::min<std::size_t>(length, sizeof line - 1));
  if (sink) {
    sink(text);
  } else {
    write_progress_line(text);
  }
}

TrafficLineStandIn::TrafficLineStandIn(std::shared_ptr<const TunnelStats> stats, LoopTime& due,
                                       std::chrono::milliseconds interval, TunnelLineSink sink)
    : stats_(std::move(stats)), due_(due), interval_(interval), sink_(std::move(sink)) {
  if (due_ == LoopTime{}) due_ = LoopClock::now() + interval_;
  thread_ = std::thread([this] { run(); });
}

TrafficLineStandIn::~TrafficLineStandIn() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TrafficLineStandIn::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The loop's clock counts suspended time; the wait is cut into steps so
    // that a suspend does not stretch it.
    const LoopTime now = LoopClock::now();
    if (now >= due_) {
      write_traffic_line(*stats_, sink_);
      due_ = now + interval_;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now);
    wake_.wait_for(lock,
                   std::min(left, std::chrono::milliseconds(1000)) + std::chrono::milliseconds(1),
                   [this] { return stop_; });
  }
}

}  // namespace ostrel
