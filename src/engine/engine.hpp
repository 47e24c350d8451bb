// The WireGuard protocol engine: one Instance per peer, no I/O of its own.
//
// The caller moves bytes; the engine answers each call with one EngineResult whose
// bytes live in the output buffer the caller supplied:
//
//   Instance peer = *create_instance(my_private_key, peer_public_key);
//   EngineResult r = peer.encapsulate(ip_packet, out);        // Transmit: send r.data
//   r = peer.decapsulate(nullptr, datagram, out);       // Transmit / DeliverV4 / DeliverV6
//   while (r.kind == ResultKind::Transmit) {             // send, then drain the queue
//     send(r.data);
//     r = peer.decapsulate(nullptr, {}, out);
//   }
//   r = peer.update_timers(out);                         // call every ~250 ms
//
// An Instance is not thread-safe; its owner guards it with a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/boot_clock.hpp"

namespace ostrel::engine {

enum class ResultKind {
  Nothing,    // nothing to do
  Rejected,   // input dropped: not for this instance, failed authentication, malformed
  Transmit,   // data holds a datagram to send to the peer
  DeliverV4,  // data holds a decrypted IPv4 packet; source its inner source address
  DeliverV6,  // data holds a decrypted IPv6 packet; source its inner source address
};

struct EngineResult {
  ResultKind kind = ResultKind::Nothing;
  std::span<std::uint8_t> data;           // a view into the caller's output buffer
  std::array<std::uint8_t, 16> source{};  // DeliverV4 uses the first 4 bytes
};

// A monotonic time source on the boot clock; tests substitute one they can advance.
using Clock = std::function<TimePoint()>;

struct InstanceConfig {
  std::chrono::seconds persistent_keepalive{25};  // 0 switches it off
  Clock clock;          // empty: engine::boot_now (CLOCK_BOOTTIME, suspended time included)
  std::size_t mtu = 0;  // padding never takes a packet past this; 0: pad freely
  // Whether a persistent keepalive due without a usable session starts a
  // handshake (false: it is skipped, so only traffic starts handshakes).
  bool keepalive_initiates = true;
};

struct OpenedInitiation;  // engine/initiation.hpp

// Largest overhead encapsulate adds to a packet (header, counter, tag, padding).
inline constexpr std::size_t kMaxOverhead = 32 + 15;

class Instance {
 public:
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  // One IP packet from the local side. Before a session exists the packet is
  // queued and the result is a handshake initiation (or Nothing while one is
  // already under way).
  EngineResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

  // One datagram from the peer, or an empty span to release the next queued
  // packet. source, when given, is where the datagram came from (used for
  // cookie replies under load); the pump passes the datagram's source.
  EngineResult decapsulate(const SocketAddress* source, std::span<const std::uint8_t> datagram,
                           std::span<std::uint8_t> out);

  // A handshake initiation that InitiationOpener already opened (mac1
  // checked, sender's key decrypted) and found to come from this instance's
  // peer; the rest as decapsulate, without a second Diffie-Hellman.
  EngineResult decapsulate_initiation(const SocketAddress* source,
                                      std::span<const std::uint8_t> datagram,
                                      const OpenedInitiation& opened, std::span<std::uint8_t> out);

  // Whether encapsulate would send a packet now (a usable session exists).
  bool ready() const;
  // When a handshake with the peer last completed (a response consumed, or
  // the first data on a session we answered), by the wall clock at the
  // instance's creation advanced by its own clock; none before the first.
  std::optional<std::chrono::system_clock::time_point> latest_handshake() const;
  // Since when a handshake has been wanted without completing: the first
  // initiation sent since the last completed handshake, by the instance's
  // clock; none while no handshake is under way (or after the retries were
  // given up).
  std::optional<TimePoint> handshake_wanted_since() const;
  // Since when data sent to the peer has had nothing authenticated back: the
  // first data packet after the last one received, by the instance's clock;
  // none when something came back since.
  std::optional<TimePoint> unanswered_since() const;
  // Starts a handshake as encapsulate would without a session, but queues no
  // packet: Transmit carries the initiation, Nothing when one went out less
  // than REKEY_TIMEOUT ago.
  EngineResult initiate(std::span<std::uint8_t> out);

  // Handshake retries, rekeying, keepalives, expiry.
  EngineResult update_timers(std::span<std::uint8_t> out);

  // The earliest time at which update_timers has something to do, by the
  // instance's clock (a time in the past: at once); none while it has
  // nothing to do until a packet is sent or received. A caller that runs
  // update_timers at each deadline misses no timer work; one call may leave
  // the deadline in the past when several things were due.
  std::optional<TimePoint> next_timer_deadline() const;

  // The receiver indices this instance answers to now: its pending
  // initiation's and its three sessions' (0: none). Changes only when a
  // handshake message is made or consumed, or the timers run.
  std::array<std::uint32_t, 4> local_indices() const;

  struct State;

 private:
  friend struct InstanceAccess;  // engine/testing.hpp, for tests only
  explicit Instance(std::unique_ptr<State> state);
  friend ostrel::Result<Instance> create_instance(const SecretKey&, const PublicKey&,
                                                  const InstanceConfig&);
  std::unique_ptr<State> state_;
};

// Fails when the peer's key is a low-order point (no shared secret).
ostrel::Result<Instance> create_instance(const SecretKey& static_private,
                                         const PublicKey& peer_public,
                                         const InstanceConfig& config = {});

}  // namespace ostrel::engine
