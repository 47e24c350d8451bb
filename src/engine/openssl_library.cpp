#include "engine/openssl_library.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace ostrel::engine {

OSSL_LIB_CTX* protocol_library() {
  // Never freed: fetched algorithms refer to it until the process ends.
  static OSSL_LIB_CTX* const library = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made != nullptr && OSSL_PROVIDER_load(made, "default") == nullptr) {
      OSSL_LIB_CTX_free(made);
      made = nullptr;
    }
    return made;
  }();
  return library;
}

}  // namespace ostrel::engine
