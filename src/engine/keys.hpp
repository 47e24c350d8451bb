// X25519 key pairs and public keys as text: the per-connection key pair, the
// handshake's ephemeral keys, the server's and the mesh peers' keys.
//
//   Result<KeyPair> keys = generate_key_pair();
//   std::string text = key_to_text(keys->public_key);  // 44 characters, ends in "="
//   Result<PublicKey> server = decode_public_key(reply.server_public_key, KeyText::MayRunLonger);
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace ostrel {

struct KeyPair {
  SecretKey private_key;  // random bytes as read, unclamped; wiped with the pair
  PublicKey public_key{};
};

// Fills the span with random bytes; false when that is not possible.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The system's cryptographic random source.
bool system_random(std::span<std::uint8_t> out);

// A fresh key pair; fails when 32 random bytes cannot be had.
Result<KeyPair> generate_key_pair(const RandomSource& random = system_random);

// X25519 public key of a private key (clamped internally, as RFC 7748 says).
PublicKey public_key_of(const SecretKey& private_key);

std::string key_to_text(const PublicKey& key);

// How long the Base64 text of a key may decode: a mesh peer's key is exactly
// 32 bytes; the control server's key field is read as its first 32 bytes.
enum class KeyText { Exact, MayRunLonger };

// A public key from its Base64 text, Unicode white space around it ignored.
// Errors: "invalid base64: {error}", "key too short: {n} bytes", and for
// KeyText::Exact "key too long: {n} bytes".
Result<PublicKey> decode_public_key(std::string_view text, KeyText length);

}  // namespace ostrel
