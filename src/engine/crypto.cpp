#include "engine/crypto.hpp"

#include <blake2.h>
#include <sodium.h>

namespace ostrel::engine {
namespace {

constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, HMAC's pad length

// Keeps the compiler from keeping our copies of a hash state around unwiped.
struct Blake2sState {
  blake2s_state state;
  Blake2sState() { blake2s_init(&state, kHashSize); }
  ~Blake2sState() { sodium_memzero(&state, sizeof state); }
  void update(ByteView b) { blake2s_update(&state, b.data(), b.size()); }
  void final(std::uint8_t* out) { blake2s_final(&state, out, kHashSize); }
};

}  // namespace

Hash hash(ByteView a, ByteView b) {
  Blake2sState s;
  s.update(a);
  s.update(b);
  Hash out;
  s.final(out.data());
  return out;
}

std::array<std::uint8_t, kMacSize> mac(ByteView key, ByteView input) {
  std::array<std::uint8_t, kMacSize> out;
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

void hmac(std::uint8_t out[kHashSize], ByteView key, ByteView input) {
  // Keys here are never longer than a block (32 bytes at most).
  std::array<std::uint8_t, kBlockSize> pad{};
  std::array<std::uint8_t, kHashSize> inner;
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = (i < key.size() ? key[i] : 0) ^ 0x36;
  {
    Blake2sState s;
    s.update(pad);
    s.update(input);
    s.final(inner.data());
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = (i < key.size() ? key[i] : 0) ^ 0x5c;
  {
    Blake2sState s;
    s.update(pad);
    s.update(inner);
    s.final(out);
  }
  wipe(pad);
  wipe(inner);
}

namespace {

// tau0 = HMAC(key, input); tau_i = HMAC(tau0, tau_{i-1} ‖ i).
void kdf(Key* const* outputs, int count, const Key& chaining_key, ByteView input) {
  Key tau0;
  hmac(tau0.data(), chaining_key.bytes, input);
  std::array<std::uint8_t, kHashSize + 1> previous{};
  std::size_t previous_length = 0;
  for (int i = 0; i < count; ++i) {
    previous[previous_length] = std::uint8_t(i + 1);
    Key next;
    hmac(next.data(), tau0.bytes, ByteView(previous.data(), previous_length + 1));
    std::copy(next.bytes.begin(), next.bytes.end(), previous.begin());
    previous_length = kHashSize;
    *outputs[i] = next;
  }
  wipe(previous);
}

}  // namespace

void kdf1(Key& t1, const Key& chaining_key, ByteView input) {
  Key* outs[] = {&t1};
  kdf(outs, 1, chaining_key, input);
}
void kdf2(Key& t1, Key& t2, const Key& chaining_key, ByteView input) {
  Key* outs[] = {&t1, &t2};
  kdf(outs, 2, chaining_key, input);
}
void kdf3(Key& t1, Key& t2, Key& t3, const Key& chaining_key, ByteView input) {
  Key* outs[] = {&t1, &t2, &t3};
  kdf(outs, 3, chaining_key, input);
}

bool dh(Key& shared, const Key& private_key, ByteView public_key) {
  if (public_key.size() != crypto_scalarmult_BYTES) return false;
  // libsodium refuses (returns -1) when the product is the all-zero point.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    shared.wipe();
    return false;
  }
  return true;
}

void generate_key_pair(Key& private_key, std::array<std::uint8_t, 32>& public_key) {
  randombytes_buf(private_key.data(), private_key.size());
  private_key.bytes[0] &= 248;
  private_key.bytes[31] = (private_key.bytes[31] & 127) | 64;
  crypto_scalarmult_base(public_key.data(), private_key.data());
}

std::array<std::uint8_t, 32> public_key_of(const Key& private_key) {
  std::array<std::uint8_t, 32> out;
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

void handshake_seal(std::uint8_t* out, const Key& key, ByteView plaintext, const Hash& associated) {
  const std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(), plaintext.size(),
                                            associated.data(), associated.size(), nullptr,
                                            nonce.data(), key.data());
}

bool handshake_open(std::uint8_t* out, const Key& key, ByteView ciphertext, const Hash& associated) {
  const std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext.data(),
                                                   ciphertext.size(), associated.data(),
                                                   associated.size(), nonce.data(), key.data()) == 0;
}

void cookie_seal(std::uint8_t* out, const Hash& key, ByteView nonce, ByteView plaintext, ByteView associated) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(), plaintext.size(),
                                             associated.data(), associated.size(), nullptr,
                                             nonce.data(), key.data());
}

bool cookie_open(std::uint8_t* out, const Hash& key, ByteView nonce, ByteView ciphertext,
                 ByteView associated) {
  if (nonce.size() != crypto_aead_xchacha20poly1305_IETF_NPUBBYTES) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext.data(),
                                                    ciphertext.size(), associated.data(),
                                                    associated.size(), nonce.data(), key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }
std::uint32_t random_u32() { return randombytes_random(); }
std::uint32_t random_below(std::uint32_t bound) { return randombytes_uniform(bound); }

bool equal_in_constant_time(ByteView a, ByteView b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ostrel::engine
