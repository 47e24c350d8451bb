// The Noise_IKpsk2 handshake (no preshared key: its slot is 32 zero bytes),
// as create/consume pairs that mirror the two handshake messages.
//
//   initiator                                  responder
//   create_initiation  ---- initiation ---->   identify_initiator, finish_initiation
//   consume_response   <---- response  -----   create_response
//
// Each consume works on copies of the chaining key and hash and writes its
// results only when the message authenticated, so a message that fails
// leaves the caller's state as it was.
#pragma once

#include <array>
#include <cstdint>

#include "base/secret.hpp"
#include "engine/cookie.hpp"
#include "engine/crypto.hpp"
#include "engine/messages.hpp"

namespace ostrel::engine {

using Timestamp = std::array<std::uint8_t, kTimestampSize>;

// TAI64N of a wall-clock time (seconds since 1970 and nanoseconds), with the
// nanoseconds rounded down so the timestamp leaks little about this host's clock.
Timestamp tai64n(std::uint64_t unix_seconds, std::uint32_t nanoseconds);

// What never changes for one instance: both static keys and everything
// derived from them alone.
struct StaticIdentity {
  Key private_key;
  PublicKey public_key{};
  PublicKey peer_public{};
  Key static_static;         // DH(our static, peer static), the "ss" of both roles
  Hash hash_to_peer{};       // the initial hash when the peer is the responder
  Hash hash_to_us{};         // the initial hash when we are the responder
  Key initial_chaining_key;  // HASH(construction)
  MacKeys own_keys{};
  MacKeys peer_keys{};
};

// False when the peer's key is a low-order point.
bool make_identity(StaticIdentity& out, const Key& private_key, const PublicKey& peer_public);
// Only the own side (keys, initial hash and chaining key, mac keys): enough
// to open initiations from anyone (open_initiation), nothing else.
void make_own_identity(StaticIdentity& out, const Key& private_key);

// An initiation sent and not yet answered.
struct InitiatorHandshake {
  std::uint32_t local_index = 0;
  Key ephemeral_private;
  Key chaining_key;
  Hash hash{};
};

// A received initiation, part way through the responder's work.
struct ResponderHandshake {
  std::uint32_t remote_index = 0;
  PublicKey remote_ephemeral{};
  Key chaining_key;
  Hash hash{};
  Timestamp timestamp{};
};

// The transport keys of a finished handshake.
struct SessionKeys {
  Key send;
  Key receive;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// Fills the message up to mac1 (the caller adds the macs).
InitiationMessage create_initiation(const StaticIdentity& id, std::uint32_t local_index,
                                    const Timestamp& timestamp, InitiatorHandshake& state);

// The responder's first, stateless step: tokens e, es and s. True when the
// initiation comes from this instance's peer (the static key decrypts and is
// the peer's); costs one DH.
bool identify_initiator(const StaticIdentity& id, const InitiationMessage& message,
                        ResponderHandshake& out);
// identify_initiator for any sender: the decrypted static key goes to sender.
// Uses only the own side of id.
bool open_initiation(const StaticIdentity& id, const InitiationMessage& message,
                     ResponderHandshake& out, PublicKey& sender);
// Token ss and the timestamp. False when the initiation does not authenticate.
bool finish_initiation(const StaticIdentity& id, const InitiationMessage& message,
                       ResponderHandshake& hs);

// Tokens e, ee, se, psk; derives the session. Fails only on a low-order ephemeral.
bool create_response(const StaticIdentity& id, ResponderHandshake& hs, std::uint32_t local_index,
                     ResponseMessage& message, SessionKeys& keys);

// The initiator's last step. False (state untouched) when it does not authenticate.
bool consume_response(const StaticIdentity& id, const InitiatorHandshake& state,
                      const ResponseMessage& message, SessionKeys& keys);

}  // namespace ostrel::engine
