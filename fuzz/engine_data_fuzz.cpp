// The engine's data path with one session, set up once: the inputs drive
// packets both ways, forged and damaged datagrams, and replays. The clock
// stands still, so the session never ages. Chunks of [op][len][bytes]:
//   op 0: the peer sends the bytes as a packet; the instance under test
//         must deliver exactly them when they are an IP packet, else drop
//   op 1: the bytes as a datagram (any type), receiver index forced to the
//         session's when op's top bit is set
//   op 2: a genuine datagram from the peer with bytes XORed into it: never
//         delivered unless unchanged
//   op 3: a datagram already delivered (here or in an earlier input),
//         again: never delivered twice
//   op 4: the instance under test sends the bytes; the peer must deliver
//         exactly them when they are an IP packet
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine/ip_packet.hpp"
#include "engine/keys.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "engine_data_fuzz: %s\n", what);
  std::abort();
}

bool delivers(const EngineResult& r) {
  return r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6;
}

struct World {
  std::optional<Instance> peer, target;  // target is the instance under test
  Bytes out = Bytes(65535 + 64), peer_out = Bytes(65535 + 64);
  std::array<Bytes, 64> delivered;  // datagrams the target delivered, most recent ones
  std::size_t next_delivered = 0;

  World() {
    SecretKey a, b;
    for (int i = 0; i < 32; ++i) {
      a.bytes[i] = static_cast<std::uint8_t>(i + 1);
      b.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    InstanceConfig config;
    const auto start = ostrel::engine::TimePoint(std::chrono::hours(1000));
    config.clock = [start] { return start; };
    config.persistent_keepalive = std::chrono::seconds(0);
    peer.emplace(*create_instance(a, ostrel::public_key_of(b), config));
    target.emplace(*create_instance(b, ostrel::public_key_of(a), config));
    // The handshake: initiation, response, then the queued packet.
    Bytes packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    EngineResult r = peer->encapsulate(packet, peer_out);
    for (int round = 0; round < 8 && r.kind == ResultKind::Transmit; ++round) {
      const Bytes d(r.data.begin(), r.data.end());
      EngineResult answer = target->decapsulate(nullptr, d, out);
      r = EngineResult{};
      while (answer.kind == ResultKind::Transmit) {
        const Bytes a2(answer.data.begin(), answer.data.end());
        r = peer->decapsulate(nullptr, a2, peer_out);
        answer = target->decapsulate(nullptr, {}, out);
      }
    }
    if (!peer->ready() || !target->ready()) broken("no session");
  }

  // A datagram from the peer carrying the bytes, or none.
  std::optional<Bytes> from_peer(std::span<const std::uint8_t> bytes) {
    const EngineResult r = peer->encapsulate(bytes, peer_out);
    if (r.kind != ResultKind::Transmit) return std::nullopt;
    return Bytes(r.data.begin(), r.data.end());
  }

  EngineResult to_target(std::span<const std::uint8_t> datagram) {
    const EngineResult r = target->decapsulate(nullptr, datagram, out);
    if (r.kind == ResultKind::Transmit) broken("the target answers a data packet");
    if (delivers(r)) {
      if (r.data.data() < out.data() || r.data.data() + r.data.size() > out.data() + out.size())
        broken("delivered outside the output buffer");
      const IpPacketView ip = inspect_ip_packet(r.data);
      if (ip.length != r.data.size())
        broken("delivered a packet of another length than its header's");
      delivered[next_delivered++ % delivered.size()].assign(datagram.begin(), datagram.end());
    }
    return r;
  }
};

// What the receiver makes of the bytes a sender encrypted: the packet with
// its zero padding (to a multiple of 16) read as an IP packet; none when it
// is none.
std::optional<Bytes> expected_packet(std::span<const std::uint8_t> bytes) {
  Bytes padded(bytes.begin(), bytes.end());
  padded.resize((bytes.size() + 15) / 16 * 16, 0);
  const IpPacketView ip = inspect_ip_packet(padded);
  if (ip.version == IpVersion::Invalid) return std::nullopt;
  padded.resize(ip.length);
  return padded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    std::size_t length = data[at + 1] * 8;
    at += 2;
    if (length > size - at) length = size - at;
    const std::span<const std::uint8_t> bytes(data + at, length);
    at += length;
    switch (op % 5) {
      case 0: {
        const auto datagram = w.from_peer(bytes);
        if (!datagram) break;
        const EngineResult r = w.to_target(*datagram);
        const auto expected = expected_packet(bytes);
        if (delivers(r) != (expected && !bytes.empty()))
          broken("delivery differs from the packet's validity");
        if (expected && delivers(r) &&
            !std::equal(r.data.begin(), r.data.end(), expected->begin(), expected->end()))
          broken("delivered other bytes than were sent");
        break;
      }
      case 1: {
        Bytes d(bytes.begin(), bytes.end());
        if ((op & 0x80) && d.size() >= 8) {
          const auto indices = w.target->local_indices();
          const std::uint32_t index = indices[1 + op % 3];
          std::memcpy(d.data() + 4, &index, 4);
        }
        if (delivers(w.to_target(d))) broken("delivered forged bytes");
        break;
      }
      case 2: {
        Bytes plain(40, static_cast<std::uint8_t>(op));
        plain[0] = 0x45;
        plain[3] = 40;
        auto d = w.from_peer(plain);
        if (!d) break;
        const Bytes genuine = *d;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
          (*d)[bytes[i] % d->size()] ^= bytes[i + 1];
        if (delivers(w.to_target(*d)) && *d != genuine) broken("delivered a damaged datagram");
        break;
      }
      case 3: {
        const Bytes& old = w.delivered[(bytes.empty() ? 0 : bytes[0]) % w.delivered.size()];
        if (!old.empty() && delivers(w.to_target(old))) broken("delivered a datagram twice");
        break;
      }
      case 4: {
        const EngineResult r = w.target->encapsulate(bytes, w.out);
        if (r.kind != ResultKind::Transmit) break;
        const Bytes d(r.data.begin(), r.data.end());
        const EngineResult back = w.peer->decapsulate(nullptr, d, w.peer_out);
        const auto expected = expected_packet(bytes);
        if (delivers(back) != (expected && !bytes.empty()))
          broken("the peer's delivery differs from the packet's validity");
        if (expected && delivers(back) &&
            !std::equal(back.data.begin(), back.data.end(), expected->begin(), expected->end()))
          broken("the peer got other bytes than were sent");
        break;
      }
    }
  }
  return 0;
}
