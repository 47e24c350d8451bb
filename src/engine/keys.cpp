/*
 * Draws X25519 private keys from a replaceable random source, derives their public halves with
 * libsodium, and converts public keys to and from Base64.
 */
#include "engine/keys.hpp"

#include <algorithm>

#include <sodium.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace ostrel {

bool system_random(std::span<std::uint8_t> out) {
  // Returns 1 when libsodium is already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

PublicKey public_key_of(const SecretKey& private_key) {
  PublicKey public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), private_key.data());
  return public_key;
}

Result<KeyPair> generate_key_pair(const RandomSource& random) {
  KeyPair pair;
  if (!random(pair.private_key.bytes)) {
    return fail("failed to generate key pair: random source unavailable");
  }
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

std::string key_to_text(const PublicKey& key) { return base64_encode(key); }

Result<PublicKey> decode_public_key(std::string_view text, KeyText length) {
  auto bytes = base64_decode(trim_unicode_space(text));
  if (!bytes) return fail("invalid base64: " + bytes.error());
  PublicKey key{};
  // Must precede the copy, which reads 32 bytes regardless. A 40-byte decoding is refused under
  // Exact, while MayRunLonger keeps its first 32.
  if (bytes->size() < key.size())
    return fail("key too short: " + std::to_string(bytes->size()) + " bytes");
  if (length == KeyText::Exact && bytes->size() > key.size()) {
    return fail("key too long: " + std::to_string(bytes->size()) + " bytes");
  }
  std::copy_n(bytes->begin(), key.size(), key.begin());
  return key;
}

}  // namespace ostrel
