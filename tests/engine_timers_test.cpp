// Timer behaviour with clocks the test moves: retries, give-up, rekeying,
// expiry, keepalives.
#include <time.h>

#include <gtest/gtest.h>

#include "engine/constants.hpp"
#include "engine_pair.hpp"

namespace ostrel::engine {
namespace {

using namespace testing_support;

// REKEY_TIMEOUT plus the largest jitter.
constexpr auto kRetryDue = 5s + 334ms;

TEST(EngineTimers, RetriesAfterLostResponse) {
  EnginePair net;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  const Bytes first = net.drop().at(0);
  net.receive(Side::B, first);
  net.drop();  // the response is lost

  net.advance(4900ms);
  EXPECT_EQ(net.tick(Side::A).kind, ResultKind::Nothing) << "retry before REKEY_TIMEOUT";
  net.advance(kRetryDue - 4900ms);
  const EngineResult retry = net.tick(Side::A, false);
  ASSERT_EQ(retry.kind, ResultKind::Transmit);
  ASSERT_EQ(net.wire.size(), 1u);
  const Bytes second = net.wire.front().second;
  EXPECT_EQ(second.size(), 148u);
  EXPECT_NE(std::memcmp(&first[4], &second[4], 4), 0) << "a retry takes a fresh index";
  net.flush();
  ASSERT_EQ(net.delivered[1].size(), 1u) << "queued packet not delivered after the retry";
}

TEST(EngineTimers, GivesUpAfterRekeyAttemptTime) {
  EnginePair net;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  net.drop();
  auto elapsed = 0ms;
  int initiations = 1;
  while (elapsed < 120s) {
    net.advance(250ms);
    elapsed += 250ms;
    if (net.tick(Side::A, false).kind == ResultKind::Transmit) {
      ++initiations;
      EXPECT_LT(elapsed, 90s + kRetryDue) << "initiation after REKEY_ATTEMPT_TIME";
    }
    net.drop();
  }
  // One every REKEY_TIMEOUT (plus jitter) for 90 s.
  EXPECT_GE(initiations, 17);
  EXPECT_LE(initiations, 19);
  EXPECT_EQ(snapshot_of(net.at(Side::A)).queued, 0u) << "queued packets kept after giving up";
  EXPECT_EQ(snapshot_of(net.at(Side::A)).pending_initiation_index, 0u);

  // New traffic starts a new attempt.
  EXPECT_EQ(net.send(Side::A, ipv4_packet({10, 0, 0, 1})).kind, ResultKind::Transmit);
  EXPECT_EQ(net.delivered[1].size(), 1u);
}

TEST(EngineTimers, InitiatorRekeysAfterRekeyAfterTimeResponderDoesNot) {
  EnginePair net;
  net.connect(Side::A);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  net.advance(119s);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  EXPECT_EQ(net.tick(Side::A).kind, ResultKind::Nothing);
  net.advance(1s);
  // The responder sends with an old session but leaves rekeying to the initiator.
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  EXPECT_EQ(net.tick(Side::B).kind, ResultKind::Nothing);
  const std::uint32_t before = snapshot_of(net.at(Side::A)).session_indices[1];
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  const EngineResult rekey = net.tick(Side::A);
  ASSERT_EQ(rekey.kind, ResultKind::Transmit);
  EXPECT_EQ(rekey.data.size(), 148u);
  EXPECT_NE(snapshot_of(net.at(Side::A)).session_indices[1], before);
  EXPECT_EQ(snapshot_of(net.at(Side::A)).session_indices[0], before);
  // Traffic carries on over the new session both ways.
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  EXPECT_EQ(net.delivered[1].size(), 3u);
  EXPECT_EQ(net.delivered[0].size(), 4u);
}

TEST(EngineTimers, RefusesSessionsOlderThanRejectAfterTime) {
  EnginePair net;
  net.connect(Side::A);
  net.advance(179s);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  const Bytes late = net.drop().at(0);
  EXPECT_EQ(late.size(), 64u);  // still data at 179 s
  net.drop();
  net.advance(1s);

  // Sending now starts a handshake instead and keeps the packet.
  const EngineResult r = net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 8, 7), false);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  EXPECT_EQ(r.data.size(), 148u);
  EXPECT_EQ(snapshot_of(net.at(Side::A)).queued, 1u);
  const Bytes initiation = net.drop().at(0);
  // Receiving on the expired session is refused too.
  EXPECT_EQ(net.receive(Side::B, late), ResultKind::Rejected);

  net.wire.emplace_back(Side::B, initiation);
  net.flush();
  ASSERT_EQ(net.delivered[1].size(), 1u);
  EXPECT_EQ(net.delivered[1][0].packet.back(), 7);
}

TEST(EngineTimers, MessageLimits) {
  // REKEY_AFTER_MESSAGES: either side, initiator or not, asks for a new handshake.
  for (const Side side : {Side::A, Side::B}) {
    SCOPED_TRACE(side == Side::A ? "initiator" : "responder");
    EnginePair net;
    net.connect(Side::A);
    net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
    net.advance(6s);  // past the one-initiation-per-REKEY_TIMEOUT limit
    set_send_counter(net.at(side), (std::uint64_t(1) << 60) - 2);
    net.send(side, ipv4_packet({10, 0, 0, 1}));
    EXPECT_EQ(net.tick(side, false).kind, ResultKind::Nothing);
    net.drop();
    net.send(side, ipv4_packet({10, 0, 0, 1}));
    EXPECT_EQ(net.tick(side, false).data.size(), 148u);
  }
  // REJECT_AFTER_MESSAGES: the last counter goes out and is accepted; then no more.
  EnginePair net;
  net.connect(Side::A);
  constexpr std::uint64_t kReject = ~std::uint64_t(0) - (std::uint64_t(1) << 13) - 1;
  set_send_counter(net.at(Side::A), kReject - 1);
  EXPECT_EQ(net.send(Side::A, ipv4_packet({10, 0, 0, 1})).data.size(), 64u);
  EXPECT_EQ(net.delivered[1].size(), 1u);
  net.drop();
  const EngineResult r = net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  EXPECT_NE(r.data.size(), 64u) << "data sent past REJECT_AFTER_MESSAGES";
  EXPECT_EQ(snapshot_of(net.at(Side::A)).queued, 1u);
}

TEST(EngineTimers, KeepaliveAfterKeepaliveTimeoutOfOneWayTraffic) {
  EnginePair net;
  net.connect(Side::A);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.advance(9900ms);
  EXPECT_EQ(net.tick(Side::B).kind, ResultKind::Nothing);
  net.advance(100ms);
  const EngineResult keepalive = net.tick(Side::B, false);
  ASSERT_EQ(keepalive.kind, ResultKind::Transmit);
  EXPECT_EQ(keepalive.data.size(), 32u);
  EXPECT_EQ(net.receive(Side::A, net.drop().at(0)), ResultKind::Nothing);
  net.advance(10s);
  EXPECT_EQ(net.tick(Side::B).kind, ResultKind::Nothing) << "one keepalive per data received";

  // A reply within the timeout makes the keepalive unnecessary.
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.advance(5s);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  net.advance(6s);
  EXPECT_EQ(net.tick(Side::B).kind, ResultKind::Nothing);
}

TEST(EngineTimers, NewHandshakeWhenDataGetsNoAnswer) {
  EnginePair net;
  net.connect(Side::A);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.advance(10s);
  net.tick(Side::B, false);
  net.drop();              // B's keepalive is lost: A hears nothing
  net.advance(kRetryDue);  // KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter after the data
  const EngineResult r = net.tick(Side::A, false);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  EXPECT_EQ(r.data.size(), 148u);
}

TEST(EngineTimers, PersistentKeepaliveEveryInterval) {
  EnginePair net(25s);
  net.connect(Side::A);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  net.advance(10s);
  EXPECT_EQ(net.tick(Side::A).data.size(), 32u);  // the ordinary keepalive for B's data
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    net.advance(24s);
    EXPECT_EQ(net.tick(Side::A, false).kind, ResultKind::Nothing);
    EXPECT_EQ(net.tick(Side::B, false).kind, ResultKind::Nothing);
    net.advance(1s);
    const EngineResult r = net.tick(Side::A, false);
    ASSERT_EQ(r.kind, ResultKind::Transmit);
    EXPECT_EQ(r.data.size(), 32u);
    // B's own persistent keepalive is due too (it has sent nothing for 25 s).
    EXPECT_EQ(net.tick(Side::B, false).data.size(), 32u);
    net.flush();
  }
}

TEST(EngineTimers, PersistentKeepaliveStartsAHandshakeWithoutSession) {
  EnginePair net(25s);
  net.advance(24s);
  EXPECT_EQ(net.tick(Side::A).kind, ResultKind::Nothing);
  net.advance(1s);
  EXPECT_EQ(net.tick(Side::A, false).data.size(), 148u);
}

// With keepalive_initiates off (mesh links) the persistent keepalive goes out
// while a session works, but starts no handshake without one: only traffic
// does. A link nobody talks to stays silent.
TEST(EngineTimers, PersistentKeepaliveWithoutHandshakesWhenSwitchedOff) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  MockClock clock;
  InstanceConfig config;
  config.clock = clock.clock();
  config.persistent_keepalive = 25s;
  config.keepalive_initiates = false;
  Instance link = *create_instance(a.private_key, b.public_key, config);
  Instance peer = make_instance(b, a.public_key, clock);
  std::array<std::uint8_t, 65535> out{}, back{};
  for (int i = 0; i < 10; ++i) {
    clock.advance(25s);
    EXPECT_NE(link.update_timers(out).kind, ResultKind::Transmit) << "a handshake without traffic";
  }
  // Traffic starts one; with the session up the keepalive goes out.
  EngineResult r = link.encapsulate(ipv4_packet({10, 0, 0, 1}), out);
  ASSERT_EQ(r.data.size(), 148u);
  r = peer.decapsulate(nullptr, r.data, back);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  r = link.decapsulate(nullptr, r.data, out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);  // the queued packet
  ASSERT_EQ(peer.decapsulate(nullptr, r.data, back).kind, ResultKind::DeliverV4);
  r = peer.encapsulate(ipv4_packet({10, 0, 0, 2}), back);
  ASSERT_EQ(link.decapsulate(nullptr, r.data, out).kind, ResultKind::DeliverV4);
  clock.advance(10s);
  EXPECT_EQ(link.update_timers(out).data.size(), 32u) << "no passive keepalive";
  clock.advance(25s);
  r = link.update_timers(out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  EXPECT_EQ(r.data.size(), 32u) << "no persistent keepalive with the session up";
}

TEST(EngineTimers, SessionsWipedAfterThreeRejectAfterTimes) {
  EnginePair net;
  net.connect(Side::A);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}));
  net.advance(539s);
  net.tick(Side::A, false);
  net.tick(Side::B, false);
  net.drop();
  EXPECT_NE(snapshot_of(net.at(Side::A)).session_indices[1], 0u);
  net.advance(1s);
  net.tick(Side::A, false);
  net.tick(Side::B, false);
  net.drop();
  EXPECT_EQ(snapshot_of(net.at(Side::A)).session_indices, (std::array<std::uint32_t, 3>{}));
  EXPECT_EQ(snapshot_of(net.at(Side::B)).session_indices, (std::array<std::uint32_t, 3>{}));
  // A packet now waits for a new handshake (the one started at 539 s was
  // lost, so the retry brings the session back).
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  EXPECT_EQ(net.delivered[1].size(), 0u);
  net.advance(kRetryDue);
  net.tick(Side::A);
  EXPECT_EQ(net.delivered[1].size(), 1u);
}

// next_timer_deadline is what lets a caller sleep between timer runs: before
// the deadline update_timers must have nothing to do (and change nothing),
// at the deadline running it (a few times at most) must move the deadline
// into the future, so nothing is missed and nothing spins. Checked every
// 50 ms through a connection's life: traffic, a lossy stretch with
// retransmissions until the attempts are given up, keepalives, rekeying and
// expiry.
TEST(EngineTimers, DeadlinesSayWhenTimersHaveWork) {
  EnginePair net(25s);
  net.connect(Side::A);
  const auto start = *net.clocks[0].now;
  int transmitted = 0;
  for (auto t = 0ms; t < 700s; t += 50ms) {
    const bool lossy = t >= 60s && t < 200s;
    if ((t < 60s && t % 3s == 0ms) || t == 100s || t == 400s)
      net.send(Side::A, ipv4_packet({10, 0, 0, 1}), !lossy);
    if (t == 300s) net.send(Side::B, ipv4_packet({10, 0, 0, 2}), true);
    for (const Side side : {Side::A, Side::B}) {
      SCOPED_TRACE(testing::Message() << "t=" << t.count() << "ms side " << int(side));
      const auto now = start + t;
      const auto deadline = net.at(side).next_timer_deadline();
      if (!deadline || *deadline > now) {
        const InstanceSnapshot before = snapshot_of(net.at(side));
        EXPECT_NE(net.tick(side, false).kind, ResultKind::Transmit) << "work before the deadline";
        EXPECT_EQ(snapshot_of(net.at(side)), before) << "a change before the deadline";
      } else {
        for (int i = 0; i < 4; ++i) {
          const auto again = net.at(side).next_timer_deadline();
          if (!again || *again > now) break;
          if (net.tick(side, false).kind == ResultKind::Transmit) ++transmitted;
        }
        const auto after = net.at(side).next_timer_deadline();
        EXPECT_TRUE(!after || *after > now) << "the deadline stays in the past";
      }
      if (lossy)
        net.drop();
      else
        net.flush();
    }
    net.advance(50ms);
  }
  // Keepalives, retries and rekeys did go out.
  EXPECT_GT(transmitted, 20);
}

// The engine's own clock counts the time the machine slept: it is
// CLOCK_BOOTTIME, never behind the monotonic clock that stops in a suspend.
TEST(EngineTimers, DefaultClockCountsSuspendedTime) {
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const TimePoint engine_before = boot_now();
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const TimePoint engine_after = boot_now();
  const auto as_point = [](const timespec& t) {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(t.tv_sec) +
                                                          std::chrono::nanoseconds(t.tv_nsec)));
  };
  EXPECT_LE(engine_before, as_point(boot));
  EXPECT_GE(engine_after, as_point(boot));
  EXPECT_GE(as_point(boot), as_point(mono));
}

// A reading of the boot clock and one of the monotonic clock (which stops in
// a suspend) cannot meet: comparing, subtracting or assigning one to the
// other does not compile.
template <class A, class B>
concept Mixable = requires(A a, B b) {
  a < b;
  a - b;
  a = b;
};
static_assert(Mixable<TimePoint, TimePoint>);
static_assert(!Mixable<TimePoint, std::chrono::steady_clock::time_point>);
static_assert(!Mixable<std::chrono::steady_clock::time_point, TimePoint>);
static_assert(!std::is_convertible_v<std::chrono::steady_clock::time_point, TimePoint>);

// After a resume (the injected clock jumps by the time asleep), a session
// the server has long dropped is known to be stale at once: the timers are
// due now and the next update starts a handshake; the wanted-since time
// starts with it, not with the session's age.
TEST(EngineTimers, AfterAResumeAStaleSessionStartsAHandshakeAtOnce) {
  for (const auto asleep : {std::chrono::seconds(200), std::chrono::seconds(3600)}) {
    SCOPED_TRACE(asleep.count());
    EnginePair net(25s);
    net.connect(Side::A);
    net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
    EXPECT_FALSE(net.at(Side::A).handshake_wanted_since());
    net.advance(asleep);
    const auto now = *net.clocks[0].now;
    const auto deadline = net.at(Side::A).next_timer_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_LE(*deadline, now) << "a timer must be due at once after the resume";
    const EngineResult r = net.tick(Side::A, false);
    ASSERT_EQ(r.kind, ResultKind::Transmit);
    EXPECT_EQ(r.data.size(), 148u) << "a handshake initiation";
    EXPECT_EQ(net.at(Side::A).handshake_wanted_since(), std::optional<TimePoint>(now));
    net.flush();
    EXPECT_FALSE(net.at(Side::A).handshake_wanted_since()) << "the handshake completed";
    EXPECT_TRUE(net.at(Side::A).ready());
  }
}

// How long a handshake has been wanted in vain: from the first initiation
// without an answer, kept through retries and through new traffic asking
// again, cleared by a completed handshake.
TEST(EngineTimers, HandshakeWantedSinceTheFirstUnansweredInitiation) {
  EnginePair net;
  const auto first = *net.clocks[0].now;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  net.drop();
  for (int i = 0; i < 8; ++i) {
    net.advance(2500ms);
    net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
    net.tick(Side::A, false);
    net.drop();
    EXPECT_EQ(net.at(Side::A).handshake_wanted_since(), std::optional<TimePoint>(first)) << i;
  }
  net.advance(kRetryDue);
  net.tick(Side::A, false);
  net.flush();
  EXPECT_FALSE(net.at(Side::A).handshake_wanted_since());
}

}  // namespace
}  // namespace ostrel::engine
