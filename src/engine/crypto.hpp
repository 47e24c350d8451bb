// The protocol's primitives over libsodium and OpenSSL (BLAKE2s): HASH, MAC,
// HMAC, KDF, DH, the handshake AEADs and randomness. Every secret
// intermediate is wiped before these functions return.
//
//   if (auto ready = prepare_crypto(); !ready) return fail("...: " + ready.error());
//   const Hash h = hash(bytes_of(kConstruction));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "engine/constants.hpp"

namespace ostrel::engine {

using Hash = std::array<std::uint8_t, kHashSize>;
using Key = Secret<kKeySize>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Readies libsodium and fetches BLAKE2s from OpenSSL; the error says which
// is missing. Creating an instance calls it; once it has succeeded, the
// functions below cannot fail (short of memory: BLAKE2s then stops the
// process rather than return a wrong hash).
Result<void> prepare_crypto();

// HASH(a ‖ b): BLAKE2s-256.
Hash hash(ByteView a, ByteView b = {});

// MAC(key, input): keyed BLAKE2s with a 16-byte output.
std::array<std::uint8_t, kMacSize> mac(ByteView key, ByteView input);

// HMAC-BLAKE2s.
void hmac(std::uint8_t out[kHashSize], ByteView key, ByteView input);

// KDFn(key, input): n outputs of 32 bytes, into the given keys.
void kdf1(Key& t1, const Key& chaining_key, ByteView input);
void kdf2(Key& t1, Key& t2, const Key& chaining_key, ByteView input);
void kdf3(Key& t1, Key& t2, Key& t3, const Key& chaining_key, ByteView input);

// X25519. False when the result is all zeros, i.e. the public key is a
// low-order point: such a key is refused everywhere.
[[nodiscard]] bool dh(Key& shared, const Key& private_key, ByteView public_key);

// ChaCha20-Poly1305 (IETF) with a zero nonce, as the handshake uses it once per key.
// out holds input.size() + 16 bytes.
void handshake_seal(std::uint8_t* out, const Key& key, ByteView plaintext, const Hash& associated);
[[nodiscard]] bool handshake_open(std::uint8_t* out, const Key& key, ByteView ciphertext,
                                  const Hash& associated);

// XChaCha20-Poly1305 for cookie replies.
void cookie_seal(std::uint8_t* out, const Hash& key, ByteView nonce, ByteView plaintext,
                 ByteView associated);
[[nodiscard]] bool cookie_open(std::uint8_t* out, const Hash& key, ByteView nonce,
                               ByteView ciphertext, ByteView associated);

void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
// Uniform in [0, bound).
std::uint32_t random_below(std::uint32_t bound);

// Constant-time equality of two equally long byte strings.
bool equal_in_constant_time(ByteView a, ByteView b);

// Wipes any trivially copyable object.
template <class T>
void wipe(T& object) {
  sodium_memzero(&object, sizeof(T));
}

}  // namespace ostrel::engine
