// Two engine instances that are each other's peer, joined by an in-memory
// wire, each with a clock the test moves.
//
//   EnginePair net;                       // a <-> b, no session yet
//   net.send(Side::A, ipv4_packet(...));  // handshake and delivery happen in flush()
//   net.advance(121s);                    // both clocks
//   net.tick(Side::A);                    // update_timers, output onto the wire
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "engine/engine.hpp"
#include "engine/testing.hpp"

namespace ostrel::engine::testing_support {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
struct MockClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(BootClock::now());
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(Duration d) const { *now += d; }
};

struct KeyPair {
  SecretKey private_key;
  PublicKey public_key{};
  static KeyPair generate() {
    if (sodium_init() < 0) std::abort();
    KeyPair k;
    randombytes_buf(k.private_key.data(), 32);
    crypto_scalarmult_base(k.public_key.data(), k.private_key.data());
    return k;
  }
};

inline Instance make_instance(const KeyPair& own, const PublicKey& peer, const MockClock& clock,
                              std::chrono::seconds persistent_keepalive = 0s, std::size_t mtu = 0) {
  InstanceConfig config;
  config.mtu = mtu;
  config.clock = clock.clock();
  config.persistent_keepalive = persistent_keepalive;
  auto made = create_instance(own.private_key, peer, config);
  if (!made) {
    ADD_FAILURE() << made.error();
    std::abort();
  }
  return std::move(*made);
}

// An IPv4 packet with a valid header and the given payload length.
inline Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::size_t payload = 8,
                         std::uint8_t fill = 0xab) {
  Bytes p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  const std::uint8_t dst[4] = {10, 0, 0, 99};
  std::memcpy(&p[16], dst, 4);
  return p;
}

inline Bytes ipv6_packet(std::array<std::uint8_t, 16> src, std::size_t payload = 8,
                         std::uint8_t fill = 0xcd) {
  Bytes p(40 + payload, fill);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  return p;
}

enum class Side { A = 0, B = 1 };
inline Side other(Side s) { return s == Side::A ? Side::B : Side::A; }

struct Delivered {
  ResultKind kind;
  Bytes packet;
  std::array<std::uint8_t, 16> source;
};

struct EnginePair {
  KeyPair keys[2] = {KeyPair::generate(), KeyPair::generate()};
  MockClock clocks[2];
  std::optional<Instance> instances[2];
  std::deque<std::pair<Side, Bytes>> wire;  // datagrams in flight, with their destination
  std::vector<Delivered> delivered[2];
  std::vector<Bytes> sent[2];  // every datagram each side put on the wire
  std::array<std::uint8_t, 65535> out{};

  explicit EnginePair(std::chrono::seconds persistent_keepalive = 0s, std::size_t mtu = 0) {
    *clocks[1].now = *clocks[0].now;
    for (int i = 0; i < 2; ++i) {
      instances[i].emplace(
          make_instance(keys[i], keys[1 - i].public_key, clocks[i], persistent_keepalive, mtu));
    }
  }

  Instance& at(Side s) { return *instances[int(s)]; }
  void advance(Duration d) {
    clocks[0].advance(d);
    clocks[1].advance(d);
  }

  // Puts a result's datagram on the wire towards the other side.
  void put(Side from, const EngineResult& r) {
    if (r.kind != ResultKind::Transmit) return;
    Bytes d(r.data.begin(), r.data.end());
    sent[int(from)].push_back(d);
    wire.emplace_back(other(from), std::move(d));
  }

  EngineResult send(Side from, const Bytes& packet, bool deliver = true) {
    const EngineResult r = at(from).encapsulate(packet, out);
    put(from, r);
    if (deliver) flush();
    return r;
  }

  EngineResult tick(Side side, bool deliver = true) {
    const EngineResult r = at(side).update_timers(out);
    put(side, r);
    if (deliver) flush();
    return r;
  }

  // Hands one datagram to a side the way the packet pump does: Transmits go
  // back on the wire and the queue is drained with empty datagrams.
  ResultKind receive(Side to, const Bytes& datagram) {
    EngineResult r = at(to).decapsulate(nullptr, datagram, out);
    const ResultKind first = r.kind;
    while (r.kind == ResultKind::Transmit) {
      put(to, r);
      r = at(to).decapsulate(nullptr, {}, out);
    }
    if (r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6) {
      delivered[int(to)].push_back({r.kind, Bytes(r.data.begin(), r.data.end()), r.source});
    }
    return first;
  }

  // Delivers everything in flight, including the answers it provokes.
  void flush() {
    while (!wire.empty()) {
      auto [to, d] = std::move(wire.front());
      wire.pop_front();
      receive(to, d);
    }
  }

  // Takes the datagrams in flight off the wire (they are lost).
  std::vector<Bytes> drop() {
    std::vector<Bytes> lost;
    for (auto& [to, d] : wire) lost.push_back(std::move(d));
    wire.clear();
    return lost;
  }

  // A handshake started by `initiator` with one packet, completed.
  void connect(Side initiator = Side::A) {
    send(initiator, ipv4_packet({10, 0, 0, 1}));
    ASSERT_EQ(delivered[int(other(initiator))].size(), 1u) << "handshake did not complete";
    delivered[0].clear();
    delivered[1].clear();
  }
};

inline std::uint8_t message_type(const Bytes& d) { return d.empty() ? 0 : d[0]; }

}  // namespace ostrel::engine::testing_support
