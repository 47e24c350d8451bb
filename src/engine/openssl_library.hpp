// The OpenSSL library context the engine takes its algorithms from (BLAKE2s
// for the handshake, ChaCha20-Poly1305 for data packets), each fetched once:
//
//   static EVP_MD* const md = EVP_MD_fetch(protocol_library(), "BLAKE2S-256", nullptr);
//
// It is the engine's own, with only OpenSSL's default provider loaded and no
// configuration file read: the protocol fixes these algorithms, so the
// system's OpenSSL configuration (which TLS to control servers follows, in
// the default context) neither replaces nor withholds them. Made on the first
// call (thread-safe), kept for the life of the process; null if OpenSSL
// cannot make it.
#pragma once

#include <openssl/types.h>

namespace ostrel::engine {

OSSL_LIB_CTX* protocol_library();

}  // namespace ostrel::engine
