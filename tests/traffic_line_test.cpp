// The traffic line's rhythm while the connection is away from the pump (a
// rejoin): the stand-in writes the line at the time the pump left for it,
// then every interval, and hands the next time back.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "tunnel/traffic_line.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Standard error into a pipe while it lives; what was written, at the end.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    saved_.reset(::dup(2));
    ::dup2(write_end.get(), 2);
  }
  std::string finish() {
    ::dup2(saved_.get(), 2);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  UniqueFd read_, saved_;
};

TEST(TrafficLine, TheStandInKeepsTheRhythm) {
  auto stats = std::make_shared<TunnelStats>();
  stats->tx = 2048;
  stats->rx = 12;
  // The pump left when its next line was due: written at once, the next
  // one an interval later, whose time comes back.
  const auto left = LoopClock::now();
  LoopTime due = left;
  CapturedStderr err;
  {
    const TrafficLineStandIn lines(stats, due, 10s);
    std::this_thread::sleep_for(300ms);
  }
  const std::string text = err.finish();
  EXPECT_EQ(text, "[ostrel] tx=2.0KB rx=12B\n");
  EXPECT_GE(due, left + 10s);
  EXPECT_LT(due, LoopClock::now() + 10s);
}

TEST(TrafficLine, WithoutATimeOneIntervalFromNow) {
  auto stats = std::make_shared<TunnelStats>();
  LoopTime due{};
  CapturedStderr err;
  const auto start = LoopClock::now();
  { const TrafficLineStandIn lines(stats, due, 10s); }
  EXPECT_EQ(err.finish(), "");
  EXPECT_GE(due, start + 10s);
}

}  // namespace
}  // namespace ostrel
