// Two in-memory instances: handshakes, data, padding, replay and tampering,
// inner-packet checks, the pre-handshake queue and session rotation.
#include <gtest/gtest.h>

#include "engine_pair.hpp"

namespace ostrel::engine {
namespace {

using namespace testing_support;

TEST(EngineSession, HandshakeEitherWayThenDataBothWays) {
  for (const Side initiator : {Side::A, Side::B}) {
    SCOPED_TRACE(initiator == Side::A ? "A initiates" : "B initiates");
    EnginePair net;
    const Side responder = other(initiator);
    const Bytes first = ipv4_packet({10, 0, 0, 1}, 100);
    // Without a third argument of false, send() also works through the wire, so this one call
    // covers the whole handshake and the release of the queued packet.
    net.send(initiator, first);
    // initiation, response, the queued packet; nothing else
    ASSERT_EQ(net.sent[int(initiator)].size(), 2u);
    ASSERT_EQ(net.sent[int(responder)].size(), 1u);
    EXPECT_EQ(net.sent[int(initiator)][0].size(), 148u);
    EXPECT_EQ(net.sent[int(responder)][0].size(), 92u);
    ASSERT_EQ(net.delivered[int(responder)].size(), 1u);
    EXPECT_EQ(net.delivered[int(responder)][0].packet, first);

    // The responder's session is confirmed by that first packet: it can send.
    const Bytes v4 = ipv4_packet({10, 0, 0, 2}, 30);
    const std::array<std::uint8_t, 16> src6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const Bytes v6 = ipv6_packet(src6, 70);
    net.send(responder, v4);
    net.send(responder, v6);
    ASSERT_EQ(net.delivered[int(initiator)].size(), 2u);
    EXPECT_EQ(net.delivered[int(initiator)][0].kind, ResultKind::DeliverV4);
    EXPECT_EQ(net.delivered[int(initiator)][0].packet, v4);
    // Bytes 12 to 15 of an IPv4 header are the source address. It takes the first 4 bytes of the
    // 16-byte source field, while an IPv6 source fills all 16.
    EXPECT_EQ(0, std::memcmp(net.delivered[int(initiator)][0].source.data(), &v4[12], 4));
    EXPECT_EQ(net.delivered[int(initiator)][1].kind, ResultKind::DeliverV6);
    EXPECT_EQ(net.delivered[int(initiator)][1].packet, v6);
    EXPECT_EQ(net.delivered[int(initiator)][1].source, src6);
    // No further handshake was needed.
    EXPECT_EQ(net.sent[int(initiator)].size(), 2u);
  }
}

TEST(EngineSession, PlaintextIsPaddedToSixteen) {
  EnginePair net;
  net.connect();
  struct Case {
    std::size_t ip_length;
    std::size_t datagram_length;
  };
  // The fixed 32 bytes are a 16-byte header and a 16-byte authentication tag. The inner packet is
  // rounded up to a multiple of 16: 32 stays as it is, 33 becomes 48, and 1419 and 1420 both
  // become 1424.
  const Case cases[] = {
      {20, 32 + 32}, {32, 32 + 32}, {33, 32 + 48}, {1419, 32 + 1424}, {1420, 32 + 1424}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip_length);
    const Bytes packet = ipv4_packet({10, 0, 0, 1}, c.ip_length - 20);
    const EngineResult r = net.send(Side::A, packet);
    ASSERT_EQ(r.kind, ResultKind::Transmit);
    EXPECT_EQ(r.data.size(), c.datagram_length);
    ASSERT_FALSE(net.delivered[1].empty());
    EXPECT_EQ(net.delivered[1].back().packet, packet) << "padding not stripped";
  }
}

TEST(EngineSession, PaddingStopsAtTheMtu) {
  // The second argument is the MTU, which caps the padding but never cuts the packet: 1404 still
  // rounds up to 1408, as that lies below 1420.
  EnginePair net(0s, 1420);
  net.connect();
  struct Case {
    std::size_t ip_length;
    std::size_t datagram_length;
  };
  // 1419 pads to 1420, not 1424; a packet already past the MTU gets no padding.
  const Case cases[] = {{1404, 32 + 1408}, {1419, 32 + 1420}, {1420, 32 + 1420}, {1421, 32 + 1421}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip_length);
    const EngineResult r = net.send(Side::A, ipv4_packet({10, 0, 0, 1}, c.ip_length - 20));
    EXPECT_EQ(r.data.size(), c.datagram_length);
    EXPECT_EQ(net.delivered[1].back().packet.size(), c.ip_length);
  }
}

TEST(EngineSession, ReplayedAndTamperedDataRejected) {
  EnginePair net;
  net.connect();
  const Bytes packet = ipv4_packet({10, 0, 0, 1}, 40);
  const EngineResult r = net.send(Side::A, packet, false);
  ASSERT_EQ(r.kind, ResultKind::Transmit);
  // Copied because the decapsulate calls below write their output to net.out.
  const Bytes datagram(r.data.begin(), r.data.end());
  net.drop();

  // Every region of the datagram: type, reserved, receiver, counter, ciphertext, tag.
  for (const std::size_t at : {0u, 1u, 4u, 8u, 15u, 16u, 40u, 60u, 70u, 79u}) {
    SCOPED_TRACE(at);
    ASSERT_LT(at, datagram.size());
    // Each round alters a fresh copy in one bit, so a refusal is due to that byte alone. The equal
    // snapshots show that a refused datagram leaves nothing behind in B.
    Bytes tampered = datagram;
    tampered[at] ^= 0x80;
    const InstanceSnapshot before = snapshot_of(net.at(Side::B));
    EXPECT_EQ(net.at(Side::B).decapsulate(nullptr, tampered, net.out).kind, ResultKind::Rejected);
    EXPECT_EQ(snapshot_of(net.at(Side::B)), before);
  }
  Bytes truncated(datagram.begin(), datagram.end() - 1);
  EXPECT_EQ(net.at(Side::B).decapsulate(nullptr, truncated, net.out).kind, ResultKind::Rejected);

  // The altered ciphertexts carried this same counter. Had a refused copy marked it as seen, the
  // genuine datagram would now be turned away as a replay; only the second delivery may be.
  EXPECT_EQ(net.receive(Side::B, datagram), ResultKind::DeliverV4);
  EXPECT_EQ(net.receive(Side::B, datagram), ResultKind::Rejected);
  EXPECT_EQ(net.delivered[1].size(), 1u);
}

TEST(EngineSession, MalformedInnerPacketsRejected) {
  EnginePair net;
  net.connect();
  // Twelve payload bytes make a 32-byte IPv4 packet, which needs no padding, so a total length of
  // 33 really runs past the decrypted data. The IPv6 packet has 52 bytes, padded to 64; its
  // altered length claims 40 + 40 = 80, beyond the padding too.
  auto v4 = [](auto edit) {
    Bytes p = ipv4_packet({10, 0, 0, 1}, 12);
    edit(p);
    return p;
  };
  auto v6 = [](auto edit) {
    Bytes p = ipv6_packet({0xfd}, 12);
    edit(p);
    return p;
  };
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"version 5", v4([](Bytes& p) { p[0] = 0x55; })},
      {"version 0", v4([](Bytes& p) { p[0] = 0x05; })},
      {"IPv4 header length 16", v4([](Bytes& p) { p[0] = 0x44; })},
      {"IPv4 header longer than total length", v4([](Bytes& p) { p[0] = 0x4f; })},
      {"IPv4 total length past the payload", v4([](Bytes& p) { p[3] = std::uint8_t(p.size() + 1); })},
      {"IPv4 total length below the header", v4([](Bytes& p) { p[3] = 19; })},
      {"IPv4 shorter than a header", Bytes{0x45, 0, 0, 10, 0, 0, 0, 0, 64, 17}},
      {"IPv6 payload length past the payload", v6([](Bytes& p) { p[5] = 40; })},
      {"IPv6 shorter than a header", Bytes(39, 0x60)},
      {"one byte", Bytes{0x45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A encrypts what it is given without judging it, so the datagram is authentic and the refusal
    // below must come from B's check of the decrypted packet.
    EXPECT_EQ(net.send(Side::A, c.packet, false).kind, ResultKind::Transmit);
    const auto lost = net.drop();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(net.receive(Side::B, lost[0]), ResultKind::Rejected);
  }
  EXPECT_TRUE(net.delivered[1].empty());

  // Well-formed packets with padding or trailing bytes deliver just the packet.
  Bytes with_tail = ipv4_packet({10, 0, 0, 1}, 12);
  const Bytes expected = with_tail;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  // The 35 bytes are padded to 48, but the IPv4 total length still says 32, and B cuts the
  // delivery to that.
  net.send(Side::A, with_tail);
  ASSERT_EQ(net.delivered[1].size(), 1u);
  EXPECT_EQ(net.delivered[1][0].packet, expected);
}

TEST(EngineSession, QueuedPacketsReleasedInOrderAndBounded) {
  EnginePair net;
  // Packets given while the handshake is under way all wait for it.
  EXPECT_EQ(net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 1, 0), false).kind, ResultKind::Transmit);
  // The first packet triggered the initiation; these only join the queue, hence Nothing. The last
  // byte numbers the packets 0 to 139, so with room for 128 the first 12 are lost and 12 to 139
  // remain.
  for (int i = 1; i < 140; ++i) {
    EXPECT_EQ(net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 1, std::uint8_t(i)), false).kind,
              ResultKind::Nothing);
  }
  EXPECT_EQ(snapshot_of(net.at(Side::A)).queued, 128u);
  net.flush();
  ASSERT_EQ(net.delivered[1].size(), 128u);
  // The oldest were dropped to make room; the rest arrive in order.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(net.delivered[1][i].packet.back(), std::uint8_t(12 + i));
  EXPECT_EQ(snapshot_of(net.at(Side::A)).queued, 0u);
  // An empty datagram asks for the next queued packet; Nothing confirms that the queue has run
  // dry.
  EXPECT_EQ(net.at(Side::A).decapsulate(nullptr, {}, net.out).kind, ResultKind::Nothing);
}

TEST(EngineSession, ReplayedOrOlderInitiationRejected) {
  EnginePair net;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}), false);
  const Bytes older = net.drop().at(0);
  net.advance(6s);
  net.tick(Side::A, false);  // the retry: a newer initiation
  const Bytes newer = net.drop().at(0);
  ASSERT_EQ(message_type(newer), 1);

  EXPECT_EQ(net.receive(Side::B, newer), ResultKind::Transmit);
  net.drop();
  // This step gets past the limit on initiations that follow each other too closely, so the
  // refusals below rest on the timestamps.
  net.advance(1s);
  const InstanceSnapshot before = snapshot_of(net.at(Side::B));
  EXPECT_EQ(net.receive(Side::B, newer), ResultKind::Rejected) << "replayed initiation";
  EXPECT_EQ(net.receive(Side::B, older), ResultKind::Rejected) << "older initiation";
  // Only the session indices are compared, since a replayed initiation still counts towards B's
  // load and may change the rest of the snapshot.
  EXPECT_EQ(snapshot_of(net.at(Side::B)).session_indices, before.session_indices);
  EXPECT_TRUE(net.wire.empty());
}

TEST(EngineSession, LowOrderPeerKeysRefused) {
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const KeyPair own = KeyPair::generate();
  // With a low-order peer key, X25519 yields the same all-zero secret whatever the private key is,
  // so the instance must not be created at all.
  for (const char* hex : low_order) {
    SCOPED_TRACE(hex);
    PublicKey key;
    ASSERT_EQ(sodium_hex2bin(key.data(), key.size(), hex, 64, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(create_instance(own.private_key, key).has_value());
  }
  // The same private key works with an ordinary peer key, which ties the refusals above to the
  // peer keys.
  EXPECT_TRUE(create_instance(own.private_key, KeyPair::generate().public_key).has_value());
}

TEST(EngineSession, ResponderKeepsOldSessionUntilTheNewOneIsConfirmed) {
  EnginePair net;
  net.connect();
  // The slots of session_indices are 0 for the previous session, 1 for the current one and 2 for
  // one answered but not yet confirmed; an index of 0 means the slot is empty.
  const std::uint32_t b_old = snapshot_of(net.at(Side::B)).session_indices[1];

  // A rekeys; B answers but must not send with the new session yet.
  net.advance(121s);
  // This packet still travels on the old session. At 121 s that session is due for renewal, and
  // the tick that follows puts the initiation on the wire.
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.tick(Side::A, false);
  ASSERT_EQ(message_type(net.wire.front().second), 1);
  const Bytes initiation = net.drop().at(0);
  EXPECT_EQ(net.receive(Side::B, initiation), ResultKind::Transmit);
  // Holding the response back freezes the exchange between B's answer and A's confirmation, the
  // state examined next.
  const Bytes response = net.drop().at(0);
  InstanceSnapshot b = snapshot_of(net.at(Side::B));
  EXPECT_EQ(b.session_indices[1], b_old);
  EXPECT_NE(b.session_indices[2], 0u);
  // B's data still uses the old session, which A keeps as previous.
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}, 5, 1), false);
  const Bytes old_session_data = net.drop().at(0);

  net.receive(Side::A, response);  // A switches and confirms with a keepalive
  const Bytes keepalive = net.drop().at(0);
  EXPECT_EQ(keepalive.size(), 32u);
  // The datagram arrives after A has switched, so it can be read only because A kept the old keys
  // as its previous session.
  EXPECT_EQ(net.receive(Side::A, old_session_data), ResultKind::DeliverV4);

  net.receive(Side::B, keepalive);
  b = snapshot_of(net.at(Side::B));
  // The keepalive is the first data on the new session and so proves that A holds its keys. B then
  // moves every slot down by one: current to previous, unconfirmed to current, and the last slot
  // empties.
  EXPECT_EQ(b.session_indices[0], b_old);
  EXPECT_NE(b.session_indices[1], b_old);
  EXPECT_EQ(b.session_indices[2], 0u);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}, 5, 2));
  ASSERT_EQ(net.delivered[0].size(), 2u);
  EXPECT_EQ(net.delivered[0][1].packet.back(), 2);
}

TEST(EngineSession, SimultaneousInitiationsBothComplete) {
  EnginePair net;
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 4, 1), false);
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}, 4, 2), false);
  // Neither initiation has arrived until now, so each side must answer the other's while its own
  // is still pending.
  net.flush();
  ASSERT_EQ(net.delivered[0].size(), 1u);
  ASSERT_EQ(net.delivered[1].size(), 1u);
  // A second packet each way shows that both sides settled on sessions the other can still
  // decrypt.
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}, 4, 3));
  net.send(Side::B, ipv4_packet({10, 0, 0, 2}, 4, 4));
  EXPECT_EQ(net.delivered[0].size(), 2u);
  EXPECT_EQ(net.delivered[1].size(), 2u);
}

// The latest handshake: none before the first, then the moment each side's
// session was confirmed (the initiator's by the response, the responder's by
// the first data), by the wall clock the instance started from.
TEST(EngineSession, LatestHandshakeIsWhenTheSessionWasConfirmed) {
  const auto before = std::chrono::system_clock::now();
  EnginePair net;
  EXPECT_FALSE(net.at(Side::A).latest_handshake());
  EXPECT_FALSE(net.at(Side::B).latest_handshake());
  net.advance(7s);
  net.connect(Side::A);
  // The 7 s are added by hand because net.advance() moves only the mock clocks, while system_clock
  // keeps real time. The two readings bracket the moment the instances took their wall-clock
  // start.
  const auto after = std::chrono::system_clock::now() + 7s;
  for (const Side side : {Side::A, Side::B}) {
    const auto at = net.at(side).latest_handshake();
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before + 7s);
    EXPECT_LE(*at, after);
  }
  // Later traffic on the same session changes nothing; a new handshake does.
  const auto first = *net.at(Side::A).latest_handshake();
  net.advance(30s);
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  EXPECT_EQ(*net.at(Side::A).latest_handshake(), first);
  net.advance(100s);  // past REKEY_AFTER_TIME: a send asks for a new handshake
  // The session is now 30 + 100 = 130 s old. The send goes out on it and the tick carries the new
  // handshake through; the mock clocks stand still meanwhile, so the difference is exactly 130 s.
  net.send(Side::A, ipv4_packet({10, 0, 0, 1}));
  net.tick(Side::A);
  EXPECT_EQ(*net.at(Side::A).latest_handshake() - first, 130s);
}

}  // namespace
}  // namespace ostrel::engine
