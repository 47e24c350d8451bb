// The door every handshake initiation passes before any Diffie-Hellman: all
// instances of a connection share one static key, so what an initiation
// costs is judged once, from its bytes and its source, whoever it is for.
//
//   HandshakeGate gate = *HandshakeGate::create(my_private_key);
//   const GateVerdict v = gate.screen(datagram, source, now);
//   switch (v.kind) {
//     case GateVerdict::Drop: break;                               // costs nothing more
//     case GateVerdict::Reply: send(v.reply, source); break;         // a cookie, no DH
//     case GateVerdict::Pass: open_and_answer(v.source_proven ? nullptr : &source); break;
//   }
//
// In order: an initiation without a valid mac1 is dropped. Under load (more
// than kGateLoadThreshold initiations with a valid mac1 in one second, and
// for a second after that), one without a valid mac2 for its source gets a
// cookie reply instead (at most kSourceRate a second per source address,
// the rest dropped: a flood is not answered one for one), as the kernel's
// and wireguard-go's responders do; one with a valid mac2 is still held to
// kSourceRate a second per source address. Without load every initiation
// with a valid mac1 passes (each instance has its own per-peer limits). The cookie secret and the
// mac keys depend only on our own static key, so the gate speaks for every instance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/constants.hpp"
#include "engine/cookie.hpp"
#include "engine/messages.hpp"

namespace ostrel::engine {

// Initiations with a valid mac1 per second before the gate is under load:
// a handful of Diffie-Hellmans, well under a percent of a core.
inline constexpr unsigned kGateLoadThreshold = 64;
// Per source address: initiations that pass, and cookie replies, a second
// (and a burst of kSourceBurst), as wireguard-go's limiter allows.
inline constexpr unsigned kSourceRate = 20;
inline constexpr unsigned kSourceBurst = 5;
// Source addresses the limiters remember; a new one beyond is refused until
// idle ones are forgotten (each second).
inline constexpr std::size_t kMaxLimitedSources = 4096;

// A token bucket per source address (the IP address; ports do not count).
class SourceLimiter {
 public:
  bool allow(const SocketAddress& source, TimePoint now);
  std::size_t size() const { return buckets_.size(); }

 private:
  using Address = std::array<std::uint8_t, 16>;
  struct AddressHash {
    std::size_t operator()(const Address& a) const;
  };
  struct Bucket {
    TimePoint last;
    Duration tokens;
  };
  void forget_idle(TimePoint now);
  std::unordered_map<Address, Bucket, AddressHash> buckets_;
  std::optional<TimePoint> swept_;
};

struct GateVerdict {
  enum Kind { Drop, Reply, Pass } kind = Drop;
  CookieReplyMessage reply;    // Reply: to the source
  bool source_proven = false;  // Pass: mac2 was checked for the source
};

class HandshakeGate {
 public:
  static ostrel::Result<HandshakeGate> create(const SecretKey& static_private);

  // datagram: a handshake initiation (type and length checked by the caller).
  GateVerdict screen(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                     TimePoint now);
  bool under_load(TimePoint now) const;

 private:
  MacKeys own_keys_{};
  CookieMaker cookies_;
  TimePoint window_start_{};
  unsigned window_count_ = 0;
  std::optional<TimePoint> loaded_at_;
  SourceLimiter passing_;
  SourceLimiter replying_;
};

}  // namespace ostrel::engine
