/*
 * Runs both sides of a Noise handshake, folding public keys, shared secrets and ciphertexts into a
 * running chaining key and hash. The initiator calls create_initiation, keeps its state, and ends
 * with consume_response. The responder goes through identify_initiator or open_initiation, then
 * finish_initiation, then create_response. Both sides must mix the same values in the same order,
 * or the next tag fails to open.
 */
#include "engine/noise.hpp"

#include <algorithm>
#include <cstring>

#include "engine/keys.hpp"

namespace ostrel::engine {
namespace {

// A fresh ephemeral key pair from the engine's random source, which cannot
// fail once prepare_crypto() has succeeded.
KeyPair new_ephemeral() {
  return *generate_key_pair([](std::span<std::uint8_t> out) {
    random_bytes(out);
    return true;
  });
}

// Seals and opens take the hash as it stood before their own ciphertext, so a ciphertext is mixed
// in only after that step.
void mix_hash(Hash& h, ByteView data) { h = hash(h, data); }

// The psk token with no preshared key, and the final split of both sides.
void finish_handshake(Key& chaining_key, Hash& h, std::uint8_t* encrypted_nothing, bool seal,
                      bool& ok, Key& first, Key& second) {
  const std::array<std::uint8_t, 32> no_preshared_key{};
  Key tau, key;
  kdf3(chaining_key, tau, key, chaining_key, no_preshared_key); /* psk */
  mix_hash(h, tau.bytes);
  if (seal) {
    handshake_seal(encrypted_nothing, key, {}, h);
    ok = true;
  } else {
    // The plaintext is empty; the one byte is there because an array cannot have length zero.
    std::uint8_t nothing[1];
    ok = handshake_open(nothing, key, ByteView(encrypted_nothing, kTagSize), h);
  }
  mix_hash(h, ByteView(encrypted_nothing, kTagSize));
  // Session keys come out only once the tag has held. The first is the initiator's sending key, so
  // the responder passes its receive key in that place.
  if (ok) kdf2(first, second, chaining_key, {});
}

}  // namespace

Timestamp tai64n(std::uint64_t unix_seconds, std::uint32_t nanoseconds) {
  // Rounded to 2^24 ns (~16.8 ms), the largest power of two below the
  // shortest interval between initiations a responder accepts.
  constexpr std::uint32_t kGranularity = 1u << 24;
  const std::uint64_t seconds = 0x400000000000000aull + unix_seconds;
  // Rounds down: 20,000,000 becomes 16,777,216, and times within one step give equal timestamps.
  const std::uint32_t nanos = nanoseconds - nanoseconds % kGranularity;
  Timestamp t{};
  // Big-endian, unlike the wire integers, so comparing timestamps byte by byte follows time order.
  for (int i = 0; i < 8; ++i) t[i] = std::uint8_t(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return t;
}

// Fills only what depends on our own key, which is all that open_initiation reads; the peer fields
// and static_static are left untouched.
void make_own_identity(StaticIdentity& out, const Key& private_key) {
  out.private_key = private_key;
  out.public_key = public_key_of(private_key);
  const Hash c0 = hash(bytes_of(kConstruction));
  std::copy(c0.begin(), c0.end(), out.initial_chaining_key.bytes.begin());
  const Hash h0 = hash(c0, bytes_of(kIdentifier));
  out.hash_to_us = hash(h0, out.public_key);
  out.own_keys = mac_keys_for(out.public_key);
}

// On failure the own fields and peer_public are already written, so the caller must not use the
// identity.
bool make_identity(StaticIdentity& out, const Key& private_key, const PublicKey& peer_public) {
  make_own_identity(out, private_key);
  out.peer_public = peer_public;
  // Computed once here and reused for the ss step by create_initiation and finish_initiation.
  if (!dh(out.static_static, private_key, peer_public)) return false;
  const Hash h0 = hash(hash(bytes_of(kConstruction)), bytes_of(kIdentifier));
  out.hash_to_peer = hash(h0, peer_public);
  out.peer_keys = mac_keys_for(peer_public);
  return true;
}

// The state must outlive this call, since consume_response resumes from its chaining key, hash and
// ephemeral private key. Both MAC fields are still zero in the returned message.
InitiationMessage create_initiation(const StaticIdentity& id, std::uint32_t local_index,
                                    const Timestamp& timestamp, InitiatorHandshake& state) {
  InitiationMessage m;
  m.header = message_header(MessageType::Initiation);
  store_le32(m.sender.data(), local_index);
  Key& c = state.chaining_key;
  Hash& h = state.hash;
  c = id.initial_chaining_key;
  // The responder starts from its hash_to_us, which covers the same public key, so both hashes
  // begin equal.
  h = id.hash_to_peer;
  state.local_index = local_index;

  /* e */
  const KeyPair ephemeral = new_ephemeral();
  state.ephemeral_private = ephemeral.private_key;
  m.ephemeral = ephemeral.public_key;
  kdf1(c, c, m.ephemeral);
  mix_hash(h, m.ephemeral);

  /* es */
  Key shared, key;
  // The peer's static key was checked when the instance was made, and our
  // ephemeral is a proper scalar: this product is never zero.
  (void)dh(shared, state.ephemeral_private, id.peer_public);
  kdf2(c, key, c, shared.bytes);

  /* s */
  handshake_seal(m.encrypted_static.data(), key, id.public_key, h);
  mix_hash(h, m.encrypted_static);

  /* ss */
  kdf2(c, key, c, id.static_static.bytes);

  handshake_seal(m.encrypted_timestamp.data(), key, timestamp, h);
  mix_hash(h, m.encrypted_timestamp);
  return m;
}

// Leaves out untouched unless the message opens and names this identity's peer. The timestamp is
// still sealed at this point.
bool identify_initiator(const StaticIdentity& id, const InitiationMessage& m,
                        ResponderHandshake& out) {
  ResponderHandshake hs;
  PublicKey sender;
  if (!open_initiation(id, m, hs, sender) || sender != id.peer_public) return false;
  out = hs;
  return true;
}

// Goes as far as the initiator's static key and needs no knowledge of the peer, so the caller can
// use sender to choose the identity for finish_initiation.
bool open_initiation(const StaticIdentity& id, const InitiationMessage& m, ResponderHandshake& out,
                     PublicKey& sender) {
  ResponderHandshake hs;
  Key& c = hs.chaining_key;
  Hash& h = hs.hash;
  c = id.initial_chaining_key;
  h = id.hash_to_us;

  /* e */
  kdf1(c, c, m.ephemeral);
  mix_hash(h, m.ephemeral);

  /* es */
  Key shared, key;
  if (!dh(shared, id.private_key, m.ephemeral)) return false;
  kdf2(c, key, c, shared.bytes);

  /* s */
  PublicKey initiator_static;
  if (!handshake_open(initiator_static.data(), key, m.encrypted_static, h)) return false;
  mix_hash(h, m.encrypted_static);

  hs.remote_index = load_le32(m.sender.data());
  hs.remote_ephemeral = m.ephemeral;
  out = hs;
  sender = initiator_static;
  return true;
}

// Needs an identity from make_identity for the very peer that sent the message, because
// static_static enters the key. Opening the timestamp is the first step that depends on the
// initiator's static private key.
bool finish_initiation(const StaticIdentity& id, const InitiationMessage& m, ResponderHandshake& hs) {
  // Works on a copy, so a failed open leaves hs as it was.
  Key c = hs.chaining_key;
  Key key;
  /* ss */
  kdf2(c, key, c, id.static_static.bytes);
  Timestamp t;
  if (!handshake_open(t.data(), key, m.encrypted_timestamp, hs.hash)) return false;
  hs.chaining_key = c;
  mix_hash(hs.hash, m.encrypted_timestamp);
  hs.timestamp = t;
  return true;
}

// Continues from the state finish_initiation left and advances hs in place, even on failure, so
// one hs serves one response.
bool create_response(const StaticIdentity& id, ResponderHandshake& hs, std::uint32_t local_index,
                     ResponseMessage& m, SessionKeys& keys) {
  m = ResponseMessage{};
  m.header = message_header(MessageType::Response);
  store_le32(m.sender.data(), local_index);
  store_le32(m.receiver.data(), hs.remote_index);
  Key& c = hs.chaining_key;
  Hash& h = hs.hash;

  /* e */
  const KeyPair pair = new_ephemeral();
  const Key& ephemeral = pair.private_key;
  m.ephemeral = pair.public_key;
  kdf1(c, c, m.ephemeral);
  mix_hash(h, m.ephemeral);

  /* ee */
  Key shared;
  if (!dh(shared, ephemeral, hs.remote_ephemeral)) return false;
  kdf1(c, c, shared.bytes);

  /* se */
  if (!dh(shared, ephemeral, id.peer_public)) return false;
  kdf1(c, c, shared.bytes);

  bool ok = false;
  finish_handshake(c, h, m.encrypted_nothing.data(), true, ok, keys.receive, keys.send);
  keys.local_index = local_index;
  keys.remote_index = hs.remote_index;
  return ok;
}

bool consume_response(const StaticIdentity& id, const InitiatorHandshake& state,
                      const ResponseMessage& m, SessionKeys& keys) {
  // Copies keep the pending handshake intact, so after a response that fails, another can still be
  // tried against the same state.
  Key c = state.chaining_key;
  Hash h = state.hash;

  /* e */
  kdf1(c, c, m.ephemeral);
  mix_hash(h, m.ephemeral);

  /* ee */
  Key shared;
  if (!dh(shared, state.ephemeral_private, m.ephemeral)) return false;
  kdf1(c, c, shared.bytes);

  /* se */
  if (!dh(shared, id.private_key, m.ephemeral)) return false;
  kdf1(c, c, shared.bytes);

  // finish_handshake takes a mutable pointer because it also seals; m is const, hence the copy.
  std::array<std::uint8_t, kTagSize> encrypted_nothing = m.encrypted_nothing;
  bool ok = false;
  SessionKeys derived;
  finish_handshake(c, h, encrypted_nothing.data(), false, ok, derived.send, derived.receive);
  if (!ok) return false;
  derived.local_index = state.local_index;
  // The responder's sender index becomes our remote index. m.receiver is not read here, so
  // matching a response to its state is up to the caller.
  derived.remote_index = load_le32(m.sender.data());
  keys = derived;
  return true;
}

}  // namespace ostrel::engine
