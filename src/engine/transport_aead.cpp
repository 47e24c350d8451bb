/*
 * Seals and opens packets with one of two interchangeable backends, chosen by the caller for each
 * call. The OpenSSL path works on a cipher context kept per thread and reports an outcome rather
 * than a plain success flag, so the dispatching functions at the end can tell a call to hand to
 * libsodium from one that must end there. Sealing and opening share that context, so each call has
 * to set key, nonce and direction before it feeds in any data.
 */
#include "engine/transport_aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>

#include "engine/messages.hpp"
#include "engine/openssl_library.hpp"

namespace ostrel::engine {
namespace {

// Both libraries receive the nonce and tag as bare pointers with no length, so a size mismatch has
// to stop the build here.
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == std::tuple_size_v<AeadNonce>);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == 16);

// The message and output pointers are the same, which makes the encryption in place. The first
// null skips reporting the tag length; the second is the secret nonce this algorithm does not use.
void sodium_seal(const Key& key, const AeadNonce& nonce, ByteView associated,
                 std::span<std::uint8_t> payload, std::uint8_t* tag) {
  // libsodium wants a pointer even for no bytes (a keepalive's payload).
  std::uint8_t none = 0;
  std::uint8_t* data = payload.empty() ? &none : payload.data();
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, tag, nullptr, data, payload.size(),
                                                     associated.data(), associated.size(), nullptr,
                                                     nonce.data(), key.data());
}

bool sodium_open(const Key& key, const AeadNonce& nonce, ByteView associated,
                 std::span<const std::uint8_t> ciphertext, const std::uint8_t* tag,
                 std::uint8_t* plaintext) {
  // libsodium wants pointers even for no bytes (a keepalive).
  std::uint8_t none = 0;
  const std::uint8_t* in = ciphertext.empty() ? &none : ciphertext.data();
  std::uint8_t* out = plaintext != nullptr ? plaintext : &none;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, ciphertext.size(), tag,
                                                            associated.data(), associated.size(),
                                                            nonce.data(), key.data()) == 0;
}

// ---- OpenSSL 3 ----

// The algorithm, fetched once for the process from the engine's own library
// context (null if OpenSSL lacks it; libsodium then does every call).
EVP_CIPHER* openssl_cipher() {
  // A failed fetch is remembered as null too, so it is not tried again in this process.
  static EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* library = protocol_library();
    return library != nullptr ? EVP_CIPHER_fetch(library, "ChaCha20-Poly1305", nullptr) : nullptr;
  }();
  return cipher;
}

// One context per thread, made on the thread's first call and re-keyed by
// every call; freeing it wipes the key it holds.
struct OpensslContext {
  EVP_CIPHER_CTX* ctx = nullptr;

  OpensslContext() {
    EVP_CIPHER* cipher = openssl_cipher();
    if (cipher == nullptr) return;
    ctx = EVP_CIPHER_CTX_new();
    // Binds only the algorithm; key and nonce stay unset. Later calls pass a null cipher and so
    // skip choosing it again. If this fails, the thread keeps a null context and its calls go to
    // libsodium.
    if (ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~OpensslContext() { EVP_CIPHER_CTX_free(ctx); }
  OpensslContext(const OpensslContext&) = delete;
  OpensslContext& operator=(const OpensslContext&) = delete;
};

EVP_CIPHER_CTX* openssl_context() {
  // Being thread-local, the context needs no lock, and its destructor runs when the thread ends.
  thread_local OpensslContext context;
  return context.ctx;
}

// EVP lengths are ints; no datagram comes near that.
bool fits_int(std::size_t n) { return n <= std::size_t(INT_MAX); }

enum class SealOutcome { Sealed, Unavailable, FailedMidway };

// Unavailable: nothing was touched, so libsodium can do it instead.
// FailedMidway: the payload may be partly encrypted; it cannot be sent as it is.
SealOutcome openssl_seal(const Key& key, const AeadNonce& nonce, ByteView associated,
                         std::span<std::uint8_t> payload, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = openssl_context();
  if (ctx == nullptr || !fits_int(payload.size()) || !fits_int(associated.size())) {
    return SealOutcome::Unavailable;
  }
  int n = 0;
  // Setting key and nonce restarts the cipher, which drops whatever an earlier call that returned
  // early left behind. The 1 selects encryption.
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1) {
    return SealOutcome::Unavailable;
  }
  // A null output pointer marks the input as associated data, which must go in before the payload.
  // The payload is still untouched here, so a failure can be reported as Unavailable.
  if (!associated.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &n, associated.data(), int(associated.size())) != 1) {
    return SealOutcome::Unavailable;
  }
  if (!payload.empty() &&
      EVP_EncryptUpdate(ctx, payload.data(), &n, payload.data(), int(payload.size())) != 1) {
    return SealOutcome::FailedMidway;
  }
  // The final step adds no bytes for this cipher, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx, payload.data() + payload.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
    return SealOutcome::FailedMidway;
  }
  return SealOutcome::Sealed;
}

// Forged comes only from the final tag comparison; a library call that fails earlier says nothing
// about the packet and gives Unavailable.
enum class OpenOutcome { Authentic, Forged, Unavailable };

OpenOutcome openssl_open(const Key& key, const AeadNonce& nonce, ByteView associated,
                         std::span<const std::uint8_t> ciphertext, const std::uint8_t* tag,
                         std::uint8_t* plaintext) {
  EVP_CIPHER_CTX* ctx = openssl_context();
  if (ctx == nullptr || !fits_int(ciphertext.size()) || !fits_int(associated.size())) {
    return OpenOutcome::Unavailable;
  }
  int n = 0;
  // The 0 selects decryption. The expected tag has to be in place before the final step compares
  // it; the cast is needed only because the control call takes a non-const pointer, and it just
  // reads the tag.
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) != 1) {
    return OpenOutcome::Unavailable;
  }
  if (!associated.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &n, associated.data(), int(associated.size())) != 1) {
    return OpenOutcome::Unavailable;
  }
  // OpenSSL decrypts before it checks the tag; a forgery's output is wiped below.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx, plaintext, &n, ciphertext.data(), int(ciphertext.size())) != 1) {
    return OpenOutcome::Unavailable;
  }
  return EVP_DecryptFinal_ex(ctx, plaintext + ciphertext.size(), &n) == 1 ? OpenOutcome::Authentic
                                                                          : OpenOutcome::Forged;
}

}  // namespace

std::string_view aead_backend_name(AeadBackend backend) {
  return backend == AeadBackend::OpenSsl ? "openssl" : "libsodium";
}

AeadNonce transport_nonce(std::uint64_t counter) {
  AeadNonce nonce{};
  // Counter 7 gives byte 4 the value 7 and leaves the other eleven zero. A counter must not be
  // used twice for sealing under one key, as the nonce would repeat.
  store_le64(nonce.data() + 4, counter);
  return nonce;
}

void aead_seal(AeadBackend backend, const Key& key, const AeadNonce& nonce, ByteView associated,
               std::span<std::uint8_t> payload, std::uint8_t* tag) {
  if (backend == AeadBackend::OpenSsl) {
    switch (openssl_seal(key, nonce, associated, payload, tag)) {
      case SealOutcome::Sealed: return;
      // Leaves the switch and reaches the libsodium call below, which seals the unchanged payload.
      case SealOutcome::Unavailable: break;
      case SealOutcome::FailedMidway:
        // Never send what may be plaintext: zeros, which the peer rejects.
        sodium_memzero(payload.data(), payload.size());
        sodium_memzero(tag, 16);
        return;
    }
  }
  sodium_seal(key, nonce, associated, payload, tag);
}

bool aead_open(AeadBackend backend, const Key& key, const AeadNonce& nonce, ByteView associated,
               std::span<const std::uint8_t> ciphertext, const std::uint8_t* tag,
               std::uint8_t* plaintext) {
  bool authentic = false;
  if (backend == AeadBackend::OpenSsl) {
    switch (openssl_open(key, nonce, associated, ciphertext, tag, plaintext)) {
      case OpenOutcome::Authentic: return true;
      // A failed tag is a final verdict, so libsodium is not asked again; control goes on to the
      // wipe.
      case OpenOutcome::Forged: break;
      case OpenOutcome::Unavailable:
        authentic = sodium_open(key, nonce, associated, ciphertext, tag, plaintext);
    }
  } else {
    authentic = sodium_open(key, nonce, associated, ciphertext, tag, plaintext);
  }
  // When plaintext and ciphertext share memory, this erases the ciphertext as well, so a rejected
  // packet cannot be tried again from the same buffer. The size test keeps a null plaintext away
  // from the wipe for an empty packet.
  if (!authentic && !ciphertext.empty()) sodium_memzero(plaintext, ciphertext.size());
  return authentic;
}

}  // namespace ostrel::engine
