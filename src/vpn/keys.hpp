// The per-connection X25519 key pair and its Base64 text.
//
//   Result<KeyPair> keys = generate_key_pair();
//   std::string text = key_to_text(keys->public_key);  // 44 characters, ends in "="
//   Result<PublicKey> server = decode_server_key(reply.server_public_key);
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Standard Base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict standard Base64: groups of four, canonical padding, no trailing
// bits. The error is the decoder's text ("Invalid symbol 32, offset 5.",
// "Invalid input length: 5", "Invalid last symbol 66, offset 42.",
// "Invalid padding").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string key_to_text(const PublicKey& key);

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The server's key from its text: trimmed, Base64-decoded, at least 32 bytes
// (the first 32 are the key). Errors: "invalid base64: {error}",
// "key too short: {n} bytes".
Result<PublicKey> decode_server_key(std::string_view text);

}  // namespace ostrel
