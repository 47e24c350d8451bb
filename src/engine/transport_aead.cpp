#include "engine/transport_aead.hpp"

#include <sodium.h>

#include "engine/messages.hpp"

namespace ostrel::engine {
namespace {

std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
  store_le64(nonce.data() + 4, counter);
  return nonce;
}

}  // namespace

void transport_seal(const Key& key, std::uint64_t counter, std::span<std::uint8_t> payload,
                    std::uint8_t* tag) {
  const auto nonce = nonce_for(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(payload.data(), tag, nullptr, payload.data(),
                                                     payload.size(), nullptr, 0, nullptr,
                                                     nonce.data(), key.data());
}

bool transport_open(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> ciphertext,
                    const std::uint8_t* tag, std::uint8_t* plaintext) {
  const auto nonce = nonce_for(counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext, nullptr, ciphertext.data(),
                                                            ciphertext.size(), tag, nullptr, 0,
                                                            nonce.data(), key.data()) == 0;
}

}  // namespace ostrel::engine
