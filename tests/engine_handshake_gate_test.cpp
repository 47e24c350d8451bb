// The handshake gate on its own: which initiations reach a Diffie-Hellman,
// which get a cookie reply, and which end at once, by load and by source.
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket_address.hpp"
#include "engine/engine.hpp"
#include "engine/handshake_gate.hpp"
#include "engine/keys.hpp"
#include "engine/testing.hpp"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Initiator {
  KeyPair keys = *ostrel::generate_key_pair();
  TimePoint now = BootClock::now();
  Instance instance;
  explicit Initiator(const PublicKey& responder)
      : instance(*create_instance(keys.private_key, responder,
                                  InstanceConfig{.clock = [this] { return now; }})) {}
  Bytes initiation() {
    now += 6s;  // past the initiator's own wait between initiations
    std::vector<std::uint8_t> out(256);
    const EngineResult r = instance.initiate(out);
    EXPECT_EQ(r.kind, ResultKind::Transmit);
    return Bytes(r.data.begin(), r.data.end());
  }
  bool take_cookie(const CookieReplyMessage& reply) {
    Bytes bytes(sizeof reply);
    std::memcpy(bytes.data(), &reply, sizeof reply);
    std::vector<std::uint8_t> out(256);
    instance.decapsulate(nullptr, bytes, out);
    return snapshot_of(instance).cookie_received != TimePoint{};
  }
};

TEST(HandshakeGateTest, UnderLoadOnlyProvenSourcesReachTheHandshake) {
  const KeyPair own = *ostrel::generate_key_pair();
  HandshakeGate gate = *HandshakeGate::create(own.private_key);
  Initiator peer(own.public_key);
  const SocketAddress a = *parse_socket_address("192.0.2.1:1000");
  const SocketAddress a_other_port = *parse_socket_address("192.0.2.1:2000");
  const SocketAddress b = *parse_socket_address("192.0.2.2:1000");
  const TimePoint t0 = BootClock::now();
  const Bytes initiation = peer.initiation();

  Bytes wrong_mac1 = initiation;
  wrong_mac1[120] ^= 1;
  EXPECT_EQ(gate.screen(wrong_mac1, a, t0).kind, GateVerdict::Drop);
  Bytes for_someone_else = Initiator(ostrel::generate_key_pair()->public_key).initiation();
  EXPECT_EQ(gate.screen(for_someone_else, a, t0).kind, GateVerdict::Drop);

  // Without load every initiation with a valid mac1 goes on.
  for (unsigned i = 0; i < kGateLoadThreshold; ++i) {
    const GateVerdict v = gate.screen(initiation, a, t0);
    ASSERT_EQ(v.kind, GateVerdict::Pass) << i;
    EXPECT_FALSE(v.source_proven);
  }
  // Past the threshold: cookie replies, a burst of them per source address
  // whatever its port, then nothing.
  std::vector<CookieReplyMessage> replies;
  int dropped = 0;
  for (int i = 0; i < 40; ++i) {
    const GateVerdict v = gate.screen(initiation, i % 2 ? a : a_other_port, t0 + 1ms);
    if (v.kind == GateVerdict::Reply) replies.push_back(v.reply);
    if (v.kind == GateVerdict::Drop) ++dropped;
    EXPECT_NE(v.kind, GateVerdict::Pass);
  }
  EXPECT_EQ(replies.size(), kSourceBurst);
  EXPECT_EQ(dropped, 40 - static_cast<int>(kSourceBurst));
  EXPECT_EQ(gate.screen(initiation, b, t0 + 1ms).kind, GateVerdict::Reply)
      << "another source has its own burst";

  // The peer takes the cookie made for a (the second reply; the first was
  // for the other port); its next initiation proves its address and passes,
  // at the source rate.
  ASSERT_TRUE(peer.take_cookie(replies[1]));
  const Bytes proven = peer.initiation();
  int passed = 0;
  for (int i = 0; i < 20; ++i) {
    const GateVerdict v = gate.screen(proven, a, t0 + 2ms);
    if (v.kind == GateVerdict::Pass) {
      EXPECT_TRUE(v.source_proven);
      ++passed;
    }
  }
  EXPECT_EQ(passed, static_cast<int>(kSourceBurst));
  // The cookie is bound to the address: from elsewhere it proves nothing.
  EXPECT_EQ(gate.screen(proven, b, t0 + 2ms).kind, GateVerdict::Reply);
  // A second on, the limiter has a token again.
  EXPECT_EQ(gate.screen(proven, a, t0 + 2ms + std::chrono::milliseconds(1000) / kSourceRate).kind,
            GateVerdict::Pass);

  // The load ends a second after the last loaded second.
  EXPECT_TRUE(gate.under_load(t0 + 1s));
  const GateVerdict later = gate.screen(initiation, a, t0 + 3s);
  EXPECT_FALSE(gate.under_load(t0 + 3s));
  EXPECT_EQ(later.kind, GateVerdict::Pass);
  EXPECT_FALSE(later.source_proven);
}

TEST(HandshakeGateTest, TheLimiterRemembersABoundedNumberOfSources) {
  SourceLimiter limiter;
  const TimePoint t0 = BootClock::now();
  for (std::size_t i = 0; i < kMaxLimitedSources + 10; ++i) {
    const std::array<std::uint8_t, 4> ip{10, static_cast<std::uint8_t>(i >> 16),
                                         static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i)};
    EXPECT_EQ(limiter.allow(SocketAddress::ipv4(ip, 1), t0), i < kMaxLimitedSources) << i;
  }
  EXPECT_EQ(limiter.size(), kMaxLimitedSources);
  // Idle sources are forgotten after a second, and new ones are taken again.
  EXPECT_TRUE(limiter.allow(SocketAddress::ipv4({192, 0, 2, 9}, 1), t0 + 2s));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace ostrel::engine
