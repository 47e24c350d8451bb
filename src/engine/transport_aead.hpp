// The transport AEAD, ChaCha20-Poly1305 (IETF) with the 64-bit little-endian
// counter as nonce, behind the only two calls the data path makes. A faster
// backend replaces transport_aead.cpp alone.
//
//   transport_seal(key, counter, payload, tag);            // in place
//   if (!transport_open(key, counter, ciphertext, tag, out)) drop();
#pragma once

#include <cstdint>
#include <span>

#include "engine/crypto.hpp"

namespace ostrel::engine {

// Encrypts payload in place and writes the 16-byte tag.
void transport_seal(const Key& key, std::uint64_t counter, std::span<std::uint8_t> payload,
                    std::uint8_t* tag);

// Verifies tag over ciphertext and, only if it holds, decrypts into plaintext
// (ciphertext.size() bytes; may be the same memory as ciphertext).
[[nodiscard]] bool transport_open(const Key& key, std::uint64_t counter,
                                  std::span<const std::uint8_t> ciphertext, const std::uint8_t* tag,
                                  std::uint8_t* plaintext);

}  // namespace ostrel::engine
