/*
 * Computes BLAKE2s hashes, MACs, HMAC and the KDF chain through OpenSSL, and leaves X25519, the
 * AEADs and randomness to libsodium. prepare_crypto has to succeed first, as it readies libsodium
 * and fetches the algorithms that hash and mac then share. hmac is built from two plain hashes and
 * kdf from repeated hmac calls, so an OpenSSL failure in them ends in blake2s_failed, while bad
 * peer input comes back as false.
 */
#include "engine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/openssl_library.hpp"

namespace ostrel::engine {
namespace {

constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, HMAC's pad length

// BLAKE2s from OpenSSL, fetched once (null where OpenSSL lacks it).
struct Blake2s {
  EVP_MD* digest = nullptr;  // BLAKE2s-256
  EVP_MAC* mac = nullptr;    // keyed BLAKE2s, any output length
};

const Blake2s& blake2s() {
  // The lambda runs on the first call only, and concurrent first callers wait for it. A failed
  // fetch is kept too, so prepare_crypto goes on reporting it.
  static const Blake2s fetched = [] {
    Blake2s algorithms;
    if (OSSL_LIB_CTX* library = protocol_library()) {
      algorithms.digest = EVP_MD_fetch(library, "BLAKE2S-256", nullptr);
      algorithms.mac = EVP_MAC_fetch(library, "BLAKE2SMAC", nullptr);
    }
    return algorithms;
  }();
  return fetched;
}

// prepare_crypto() has made sure that BLAKE2s is there, so a call fails only
// when OpenSSL cannot allocate its context. Going on with a wrong hash could
// derive keys others can guess; stopping is the only safe way out.
[[noreturn]] void blake2s_failed() {
  std::fputs("ostrel: OpenSSL failed to compute BLAKE2s\n", stderr);
  std::abort();
}

// One hash computation. OpenSSL wipes the BLAKE2s state when it finishes the
// hash and when it frees the context, so no copy of it outlives the call.
struct Blake2sState {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Blake2sState() {
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, blake2s().digest, nullptr) != 1) blake2s_failed();
  }
  ~Blake2sState() { EVP_MD_CTX_free(ctx); }
  Blake2sState(const Blake2sState&) = delete;
  Blake2sState& operator=(const Blake2sState&) = delete;
  void update(ByteView b) {
    if (EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) blake2s_failed();
  }
  void final(std::uint8_t* out) {
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx, out, &written) != 1 || written != kHashSize) blake2s_failed();
  }
};

struct FreeMacContext {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

Result<void> prepare_crypto() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium failed to initialise");
  if (blake2s().digest == nullptr || blake2s().mac == nullptr)
    return fail("OpenSSL does not provide BLAKE2s");
  return {};
}

Hash hash(ByteView a, ByteView b) {
  Blake2sState s;
  // The parts are joined without separator or length: "ab" and "c" hash the same as "a" and "bc".
  s.update(a);
  s.update(b);
  Hash out;
  s.final(out.data());
  return out;
}

std::array<std::uint8_t, kMacSize> mac(ByteView key, ByteView input) {
  std::array<std::uint8_t, kMacSize> out;
  std::size_t size = out.size();
  // BLAKE2s mixes the output length into its initial state, so the 16 must be set before keying,
  // and the result is not a cut-off 32-byte MAC. The parameter points at size, which must outlive
  // EVP_MAC_init.
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                   OSSL_PARAM_construct_end()};
  // Freeing the context wipes the key it holds; finishing wipes the state.
  const std::unique_ptr<EVP_MAC_CTX, FreeMacContext> ctx(
      blake2s().mac != nullptr ? EVP_MAC_CTX_new(blake2s().mac) : nullptr);
  std::size_t written = 0;
  // The chain stops at the first failure, so a null context is never used. EVP_MAC_init refuses
  // keys outside BLAKE2s's 1 to 32 bytes.
  if (ctx == nullptr || EVP_MAC_init(ctx.get(), key.data(), key.size(), parameters) != 1 ||
      EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    blake2s_failed();
  }
  return out;
}

void hmac(std::uint8_t out[kHashSize], ByteView key, ByteView input) {
  // Keys here are never longer than a block (32 bytes at most).
  std::array<std::uint8_t, kBlockSize> pad{};
  std::array<std::uint8_t, kHashSize> inner;
  // With a 32-byte key, pad[0..31] is the key XOR 0x36 and pad[32..63] is plain 0x36.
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
    // out is written only here, after key and input were read, so it may overlap them.
    s.final(out);
  }
  wipe(pad);
  wipe(inner);
}

namespace {

// tau0 = HMAC(key, input); tau_i = HMAC(tau0, tau_{i-1} ‖ i).
void kdf(Key* const* outputs, int count, const Key& chaining_key, ByteView input) {
  // chaining_key and input are read only for tau0, before an output is written, so t1 may be the
  // chaining key itself.
  Key tau0;
  hmac(tau0.data(), chaining_key.bytes, input);
  std::array<std::uint8_t, kHashSize + 1> previous{};
  std::size_t previous_length = 0;
  for (int i = 0; i < count; ++i) {
    // Round one hashes the single byte 1. In round two the 32 bytes of tau1 come first,
    // previous[32] becomes 2 and 33 bytes go in; the copy has overwritten the old counter at index
    // 0.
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

// Asking for fewer outputs does not change the earlier ones: on equal inputs t1 is the same from
// kdf1, kdf2 and kdf3.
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
  // crypto_scalarmult reads 32 bytes through a bare pointer, so a shorter key must not reach it.
  // This exit leaves shared untouched.
  if (public_key.size() != crypto_scalarmult_BYTES) return false;
  // libsodium refuses (returns -1) when the product is the all-zero point.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    shared.wipe();
    return false;
  }
  return true;
}

void handshake_seal(std::uint8_t* out, const Key& key, ByteView plaintext, const Hash& associated) {
  // The fixed nonce requires a fresh key for each message: two sealed under one key would share a
  // keystream.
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

// The nonce must be 24 bytes, as libsodium reads that many, and must differ between replies under
// one key; that length allows random choice.
void cookie_seal(std::uint8_t* out, const Hash& key, ByteView nonce, ByteView plaintext,
                 ByteView associated) {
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
  // Lengths go first, so the comparison never reads past the shorter input; only contents are
  // hidden from timing.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ostrel::engine
