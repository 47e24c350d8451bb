// Key material that wipes itself. Every copy is wiped when it goes, so a
// secret may be copied into each owner that needs it.
//
//   SecretKey key;                         // 32 zero bytes
//   randombytes_buf(key.bytes.data(), 32);
//   x25519(out, key.bytes, ...);           // wiped at the end of scope
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <sodium.h>

namespace ostrel {

using PublicKey = std::array<std::uint8_t, 32>;

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> from) {
    std::copy(from.begin(), from.end(), bytes.begin());
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(); }

  void wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
};

using SecretKey = Secret<32>;

}  // namespace ostrel
