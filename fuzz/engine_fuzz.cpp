// libFuzzer target: arbitrary datagrams, and sequences of them mixed with
// genuine traffic, fed to decapsulate of an instance driven first into one of
// its states. Built by scripts/fuzz.sh (clang, -fsanitize=fuzzer,address).
//
// Input: one byte choosing the state, then chunks of [op][len][bytes]:
//   op 0: decapsulate the bytes        op 1: decapsulate an empty datagram
//   op 2: advance the clock, tick      op 3: the peer encapsulates the bytes
//         both instances                     (arbitrary plaintext, delivered)
//   op 4: a genuine datagram from the peer, with bytes XORed into it
//   op 5: replay a genuine datagram    op 6: encapsulate the bytes locally
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sodium.h>

#include "engine/engine.hpp"
#include "engine/ip_packet.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Keys {
  SecretKey a, b;
  PublicKey pa{}, pb{};
  Keys() {
    if (sodium_init() < 0) __builtin_trap();
    for (int i = 0; i < 32; ++i) {
      a.bytes[i] = std::uint8_t(i + 1);
      b.bytes[i] = std::uint8_t(0xa0 + i);
    }
    crypto_scalarmult_base(pa.data(), a.data());
    crypto_scalarmult_base(pb.data(), b.data());
  }
};

// Checks what the engine may return.
void check(const EngineResult& r, const std::vector<std::uint8_t>& out) {
  if (r.kind == ResultKind::Nothing || r.kind == ResultKind::Rejected) return;
  require(r.data.data() >= out.data() && r.data.data() + r.data.size() <= out.data() + out.size());
  if (r.kind == ResultKind::Transmit) {
    const std::size_t n = r.data.size();
    require(n == 148 || n == 92 || n == 64 || (n >= 32 && (n - 32) % 16 == 0));
    return;
  }
  const IpPacketView ip = inspect_ip_packet(r.data);
  require(ip.version == (r.kind == ResultKind::DeliverV4 ? IpVersion::V4 : IpVersion::V6));
  require(ip.length == r.data.size());
}

struct World {
  std::shared_ptr<ostrel::engine::TimePoint> now = std::make_shared<ostrel::engine::TimePoint>(
      ostrel::engine::TimePoint(std::chrono::hours(1000)));
  std::optional<Instance> peer, target;  // target is the instance under test
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65535);
  std::vector<Bytes> genuine;  // every datagram the peer sent
  const SocketAddress source = SocketAddress::ipv4({192, 0, 2, 1}, 51820);

  explicit World(const Keys& keys) {
    InstanceConfig config;
    config.clock = [now = now] { return *now; };
    peer.emplace(*create_instance(keys.a, keys.pb, config));
    target.emplace(*create_instance(keys.b, keys.pa, config));
  }

  EngineResult to_target(std::span<const std::uint8_t> d, bool with_source) {
    EngineResult r = target->decapsulate(with_source ? &source : nullptr, d, out);
    check(r, out);
    return r;
  }
  // Delivers what the peer produced and what the target answers, to the end.
  void exchange(EngineResult from_peer) {
    for (int rounds = 0; rounds < 8 && from_peer.kind == ResultKind::Transmit; ++rounds) {
      genuine.emplace_back(from_peer.data.begin(), from_peer.data.end());
      const Bytes d = genuine.back();
      EngineResult r = to_target(d, false);
      from_peer = EngineResult{};
      while (r.kind == ResultKind::Transmit) {
        const Bytes answer(r.data.begin(), r.data.end());
        from_peer = peer->decapsulate(nullptr, answer, out);
        check(from_peer, out);
        r = to_target({}, false);
      }
    }
  }
  Bytes packet(std::uint8_t fill) {
    Bytes p(40, fill);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = 40;
    return p;
  }
};

void drive_into_state(World& w, std::uint8_t state) {
  switch (state % 7) {
    case 0:  // fresh
      break;
    case 1:  // the target has sent an initiation and queued a packet
      w.target->encapsulate(w.packet(1), w.out);
      break;
    case 2: {  // the target responded; its session waits in next
      const EngineResult r = w.peer->encapsulate(w.packet(2), w.out);
      w.genuine.emplace_back(r.data.begin(), r.data.end());
      w.to_target(w.genuine.back(), false);
      break;
    }
    case 3:  // established
      w.exchange(w.peer->encapsulate(w.packet(3), w.out));
      break;
    case 4:  // established, then rekeyed
      w.exchange(w.peer->encapsulate(w.packet(4), w.out));
      *w.now += std::chrono::seconds(130);
      w.exchange(w.peer->encapsulate(w.packet(4), w.out));
      w.exchange(w.peer->update_timers(w.out));
      break;
    case 5:  // established, then expired
      w.exchange(w.peer->encapsulate(w.packet(5), w.out));
      *w.now += std::chrono::seconds(200);
      break;
    case 6: {  // under load from replayed initiations
      const EngineResult r = w.peer->encapsulate(w.packet(6), w.out);
      w.genuine.emplace_back(r.data.begin(), r.data.end());
      for (int i = 0; i < 12; ++i) w.to_target(w.genuine.back(), true);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  if (size == 0) return 0;
  World w(keys);
  drive_into_state(w, data[0]);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at] % 7;
    const bool with_source = data[at] & 0x80;
    std::size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::span<const std::uint8_t> bytes(data + at, length);
    at += length;
    switch (op) {
      case 0: w.to_target(bytes, with_source); break;
      case 1: w.to_target({}, false); break;
      case 2: {
        std::uint32_t ms = 0;
        for (std::size_t i = 0; i < bytes.size() && i < 3; ++i) ms = ms << 8 | bytes[i];
        *w.now += std::chrono::milliseconds(ms);
        check(w.target->update_timers(w.out), w.out);
        w.exchange(w.peer->update_timers(w.out));
        break;
      }
      case 3: w.exchange(w.peer->encapsulate(bytes, w.out)); break;
      case 4:
      case 5: {
        if (w.genuine.empty()) break;
        Bytes d = w.genuine[(bytes.empty() ? 0 : bytes[0]) % w.genuine.size()];
        if (op == 4) {
          for (std::size_t i = 1; i + 1 < bytes.size(); i += 2)
            d[bytes[i] % d.size()] ^= bytes[i + 1];
        }
        w.to_target(d, with_source);
        break;
      }
      case 6: check(w.target->encapsulate(bytes, w.out), w.out); break;
    }
  }
  return 0;
}
