// The transport AEAD, ChaCha20-Poly1305 (IETF) with the 64-bit little-endian
// counter as nonce, behind the only two calls the data path makes:
//
//   transport_seal(key, counter, payload, tag);            // in place
//   if (!transport_open(key, counter, ciphertext, tag, out)) drop();
//
// Two backends compute the same bytes: libsodium's and OpenSSL 3's EVP. Both
// are always built (tests hold them to each other, bench/aead_bench.cpp times
// them); kTransportBackend, fixed at build time (CMake option
// OSTREL_TRANSPORT_AEAD), is the one the two calls use:
//
//   aead_seal(AeadBackend::Sodium, key, transport_nonce(7), associated, payload, tag);
//
// The OpenSSL backend keeps one cipher context per thread, re-keyed on every
// call, so no call allocates; the context holds the last key it used until
// the next call replaces it or the thread ends (OpenSSL wipes it then). If
// OpenSSL cannot serve a call, libsodium does, so the backends never differ.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/crypto.hpp"

namespace ostrel::engine {

enum class AeadBackend { Sodium, OpenSsl };

#if defined(OSTREL_TRANSPORT_AEAD_SODIUM)
inline constexpr AeadBackend kTransportBackend = AeadBackend::Sodium;
#else
// The default: at 1420-byte packets and in batches it is the faster (see
// bench/README.md for the figures).
inline constexpr AeadBackend kTransportBackend = AeadBackend::OpenSsl;
#endif

std::string_view aead_backend_name(AeadBackend backend);

using AeadNonce = std::array<std::uint8_t, 12>;

// 4 zero bytes, then the counter in little-endian order.
AeadNonce transport_nonce(std::uint64_t counter);

// Encrypts payload in place and writes the 16-byte tag.
void aead_seal(AeadBackend backend, const Key& key, const AeadNonce& nonce, ByteView associated,
               std::span<std::uint8_t> payload, std::uint8_t* tag);

// Verifies tag over associated and ciphertext and, only if it holds, writes
// the plaintext (ciphertext.size() bytes; may be the same memory as
// ciphertext). When it does not hold, the plaintext's bytes are zeros.
[[nodiscard]] bool aead_open(AeadBackend backend, const Key& key, const AeadNonce& nonce,
                             ByteView associated, std::span<const std::uint8_t> ciphertext,
                             const std::uint8_t* tag, std::uint8_t* plaintext);

// Encrypts payload in place and writes the 16-byte tag.
inline void transport_seal(const Key& key, std::uint64_t counter, std::span<std::uint8_t> payload,
                           std::uint8_t* tag) {
  aead_seal(kTransportBackend, key, transport_nonce(counter), {}, payload, tag);
}

// Verifies tag over ciphertext and, only if it holds, decrypts into plaintext
// (ciphertext.size() bytes; may be the same memory as ciphertext). When it
// does not hold, the plaintext's bytes are zeros.
[[nodiscard]] inline bool transport_open(const Key& key, std::uint64_t counter,
                                         std::span<const std::uint8_t> ciphertext,
                                         const std::uint8_t* tag, std::uint8_t* plaintext) {
  return aead_open(kTransportBackend, key, transport_nonce(counter), {}, ciphertext, tag, plaintext);
}

}  // namespace ostrel::engine
