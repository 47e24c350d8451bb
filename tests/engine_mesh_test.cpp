// Many instances share one static key (mesh mode offers each datagram to all
// of them): an instance must refuse what belongs to another without a trace.
// And a responder under load answers with cookies.
#include <gtest/gtest.h>

#include "engine_pair.hpp"

namespace ostrel::engine {
namespace {

using namespace testing_support;

// Every kind of datagram that peer A's traffic with B produces, for offering
// to an instance of B's that talks to somebody else.
std::vector<Bytes> traffic_between(EnginePair& net) {
  std::vector<Bytes> all;
  auto take = [&] {
    for (auto& d : net.drop()) all.push_back(d);
  };
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  take();  // A's initiation to B
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}), false);
  Bytes b_initiation = net.drop().at(0);  // B's initiation to A
  net.receive(Side::A, b_initiation);
  take();  // A's response to B
  // A, loaded with replays of B's initiation, sends B a cookie reply.
  const SocketAddress b_address = SocketAddress::ipv4({192, 0, 2, 2}, 51820);
  for (int i = 0; i < 10; ++i) {
    const EngineResult r = net.at(Side::A).decapsulate(&b_address, b_initiation, net.out);
    if (r.kind == ResultKind::Transmit) all.emplace_back(r.data.begin(), r.data.end());
  }
  EXPECT_EQ(message_type(all.back()), 3);
  net.advance(6s);
  net.tick(Side::A, false);
  const Bytes a_initiation = net.drop().at(0);
  all.push_back(a_initiation);
  net.receive(Side::B, a_initiation);
  net.flush();  // sessions both ways now
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 100), false);
  take();  // data
  net.send(Side::A, {}, false);
  take();  // keepalive
  return all;
}

std::vector<Bytes> garbage() {
  std::vector<Bytes> g = {{},           {1},          {4, 0, 0, 0}, Bytes(148, 0),
                          Bytes(92, 0), Bytes(64, 0), Bytes(32, 0)};
  for (const std::uint8_t type : {1, 2, 3, 4}) {
    Bytes d(type == 1 ? 148 : type == 2 ? 92 : type == 3 ? 64 : 80, 0x5a);
    d[0] = type;
    d[1] = d[2] = d[3] = 0;
    g.push_back(d);
  }
  return g;
}

TEST(EngineMesh, ForeignDatagramsRejectedWithoutStateChange) {
  // B talks to A (net) and, with the same static key, to C (b_for_c).
  EnginePair net;
  const KeyPair c = KeyPair::generate();
  MockClock clock;
  *clock.now = *net.clocks[1].now;
  Instance b_for_c = make_instance(net.keys[1], c.public_key, clock, 25s);
  Instance c_for_b = make_instance(c, net.keys[1].public_key, clock);
  std::array<std::uint8_t, 65535> out;

  std::vector<Bytes> foreign = traffic_between(net);
  // And what B's instance for A sent: initiations and responses keyed for A.
  for (const Bytes& d : net.sent[1]) foreign.push_back(d);
  for (const Bytes& d : garbage()) foreign.push_back(d);

  auto offer_all = [&](const char* state) {
    SCOPED_TRACE(state);
    for (const Bytes& d : foreign) {
      const InstanceSnapshot before = snapshot_of(b_for_c);
      const EngineResult r = b_for_c.decapsulate(nullptr, d, out);
      if (d.empty()) {
        EXPECT_NE(r.kind, ResultKind::Transmit);  // the empty datagram asks for the queue
        continue;
      }
      EXPECT_EQ(r.kind, ResultKind::Rejected)
          << "type " << int(message_type(d)) << ", " << d.size() << " bytes";
      EXPECT_TRUE(snapshot_of(b_for_c) == before)
          << "type " << int(message_type(d)) << " changed state";
    }
  };

  offer_all("no session, no handshake");

  // b_for_c initiates towards C (C is silent): a pending handshake.
  const EngineResult init = b_for_c.encapsulate(ipv4_packet({10, 0, 0, 2}), out);
  ASSERT_EQ(init.kind, ResultKind::Transmit);
  const Bytes b_to_c(init.data.begin(), init.data.end());
  offer_all("handshake pending, packet queued");

  // Complete it: now with a live session, a replay window and timers armed.
  EngineResult r = c_for_b.decapsulate(nullptr, b_to_c, out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  const Bytes response(r.data.begin(), r.data.end());
  r = b_for_c.decapsulate(nullptr, response, out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  EXPECT_EQ(c_for_b.decapsulate(nullptr, Bytes(r.data.begin(), r.data.end()), out).kind,
            ResultKind::DeliverV4);
  offer_all("session established");

  // Under load: C's replayed initiations push b_for_c past its threshold.
  Instance c_again = make_instance(c, net.keys[1].public_key, clock);
  const EngineResult c_init = c_again.encapsulate(ipv4_packet({10, 0, 0, 3}), out);
  ASSERT_EQ(c_init.kind, ResultKind::Transmit);
  const Bytes c_initiation(c_init.data.begin(), c_init.data.end());
  for (int i = 0; i < 20; ++i) b_for_c.decapsulate(nullptr, c_initiation, out);
  EXPECT_GT(snapshot_of(b_for_c).load_count, 8u);
  const SocketAddress source = SocketAddress::ipv4({192, 0, 2, 1}, 51820);
  for (const Bytes& d : foreign) {
    const InstanceSnapshot before = snapshot_of(b_for_c);
    EXPECT_NE(b_for_c.decapsulate(&source, d, out).kind, ResultKind::Transmit)
        << "cookie for a stranger";
    EXPECT_TRUE(snapshot_of(b_for_c) == before);
  }
}

TEST(EngineMesh, ResponderUnderLoadAnswersWithCookiesThatThenWork) {
  EnginePair net;
  const SocketAddress a_address = SocketAddress::ipv4({192, 0, 2, 7}, 40000);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 8, 1), false);
  const Bytes first = net.drop().at(0);

  // B's clock stands still; replays of A's initiation count as load.
  EXPECT_EQ(net.at(Side::B).decapsulate(&a_address, first, net.out).kind, ResultKind::Transmit);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(net.at(Side::B).decapsulate(&a_address, first, net.out).kind, ResultKind::Rejected)
        << i;
  }
  // Past the threshold a replay from a known address is answered with a
  // cookie instead of the handshake's work. Without an address no cookie can
  // be bound: the replay is refused by its timestamp as before.
  EngineResult r = net.at(Side::B).decapsulate(&a_address, first, net.out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  EXPECT_EQ(r.data.size(), 64u);
  EXPECT_EQ(r.data[0], 3);
  EXPECT_EQ(net.at(Side::B).decapsulate(nullptr, first, net.out).kind, ResultKind::Rejected);

  // A's retry (with a fresh initiation but no cookie yet) gets a cookie reply.
  net.clocks[0].advance(6s);
  net.tick(Side::A, false);
  const Bytes second = net.drop().at(0);
  r = net.at(Side::B).decapsulate(&a_address, second, net.out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  ASSERT_EQ(r.data.size(), 64u);
  const Bytes cookie_reply(r.data.begin(), r.data.end());
  EXPECT_NE(snapshot_of(net.at(Side::B)).session_indices[2], 0u)
      << "the first initiation's session";

  // A tampered cookie reply is refused; the genuine one taken once.
  Bytes tampered = cookie_reply;
  tampered[40] ^= 1;
  EXPECT_EQ(net.at(Side::A).decapsulate(nullptr, tampered, net.out).kind, ResultKind::Rejected);
  EXPECT_EQ(net.at(Side::A).decapsulate(nullptr, cookie_reply, net.out).kind, ResultKind::Nothing);
  EXPECT_EQ(net.at(Side::A).decapsulate(nullptr, cookie_reply, net.out).kind, ResultKind::Rejected);

  // The next retry carries mac2 and is served although B is still under load.
  net.clocks[0].advance(6s);
  net.clocks[1].advance(100ms);  // past the flood limit, within the load window
  net.tick(Side::A, false);
  const Bytes third = net.drop().at(0);
  r = net.at(Side::B).decapsulate(&a_address, third, net.out);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  ASSERT_EQ(r.data.size(), 92u);
  net.wire.emplace_back(Side::A, Bytes(r.data.begin(), r.data.end()));
  net.flush();
  ASSERT_EQ(net.delivered[1].size(), 1u);
  EXPECT_EQ(net.delivered[1][0].packet.back(), 1);

  // The cookie is bound to A's address: from elsewhere the same mac2 fails.
  const SocketAddress elsewhere = SocketAddress::ipv4({192, 0, 2, 8}, 40000);
  EXPECT_EQ(net.at(Side::B).decapsulate(&elsewhere, third, net.out).data.size(), 64u);
}

TEST(EngineMesh, UnderLoadWithoutSourceAddressFreshInitiationsStillServed) {
  EnginePair net;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 8, 1), false);
  const Bytes first = net.drop().at(0);
  for (int i = 0; i < 20; ++i) net.at(Side::B).decapsulate(nullptr, first, net.out);
  EXPECT_GT(snapshot_of(net.at(Side::B)).load_count, 8u);
  net.clocks[0].advance(6s);
  net.clocks[1].advance(100ms);
  net.tick(Side::A, false);
  const Bytes fresh = net.drop().at(0);
  EXPECT_EQ(net.receive(Side::B, fresh), ResultKind::Transmit);
  net.flush();
  EXPECT_EQ(net.delivered[1].size(), 1u);
}

}  // namespace
}  // namespace ostrel::engine
