// The rejoin's pure parts: when the server's session counts as lost, and the
// waits between failed joins.
#include <gtest/gtest.h>

#include "connection/rejoin.hpp"
#include "engine_pair.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using engine::testing_support::EnginePair;
using engine::testing_support::ipv4_packet;
using engine::testing_support::Side;

TEST(Rejoin, DelaysDoubleFromOneSecondToAMinuteWithJitter) {
  struct Case {
    int failed;
    std::chrono::milliseconds base;
  } cases[] = {{1, 1s},  {2, 2s},  {3, 4s},  {4, 8s},    {5, 16s},
               {6, 32s}, {7, 60s}, {8, 60s}, {1000, 60s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    for (const double unit : {0.0, 0.5, 0.999999}) {
      const auto wait = rejoin_delay(c.failed, unit);
      EXPECT_GE(wait, c.base * 8 / 10 - 1ms);
      EXPECT_LE(wait, std::min<std::chrono::milliseconds>(c.base * 12 / 10, 60s));
    }
    // The jitter spreads clients that lost the same server apart.
    EXPECT_LT(rejoin_delay(c.failed, 0.0), rejoin_delay(c.failed, 0.4));
  }
}

// The server stops answering (it forgot us): data goes unanswered, a
// handshake is wanted after KEEPALIVE_TIMEOUT + REKEY_TIMEOUT, and the
// session counts as lost once the server has been silent for 25 s and at
// least two initiations went unanswered, not before. A handshake wanted
// without unanswered data (a rekey, here the first handshake of all) waits
// the whole 25 s from its first initiation.
TEST(Rejoin, SessionLostAfterTwentyFiveSecondsOfSilenceEndingInLostHandshakes) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "server forgets a running session" : "server never answers");
    EnginePair net;
    if (connected) net.connect(Side::A);
    const auto now = [&] { return *net.clocks[0].now; };
    std::optional<engine::TimePoint> first_data;
    std::optional<engine::TimePoint> first_initiation;
    for (int step = 0; step < 240; ++step) {  // a minute in quarter seconds
      net.advance(250ms);
      if (step % 4 == 0) {
        net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
        if (!first_data) first_data = now();
      }
      net.tick(Side::A, false);
      for (const auto& [to, datagram] : net.wire) {
        if (!first_initiation && datagram.size() == 148) first_initiation = now();
      }
      net.drop();
      const bool lost = session_lost(net.at(Side::A), now());
      const bool due = first_initiation && now() - *first_initiation >= kRejoinAfterAttempts &&
                       now() - std::min(*first_data, *first_initiation) >= kRejoinAfterSilence;
      EXPECT_EQ(lost, due) << step;
    }
    ASSERT_TRUE(first_initiation);
    EXPECT_TRUE(session_lost(net.at(Side::A), now()));
    // A server that answers again ends it.
    net.advance(6s);
    net.tick(Side::A);
    EXPECT_FALSE(session_lost(net.at(Side::A), now()));
  }
}

}  // namespace
}  // namespace ostrel
