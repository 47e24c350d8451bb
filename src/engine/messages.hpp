// The four wire messages. Each is a struct of byte arrays (no padding, any
// alignment), so a received datagram of the right type and exact length is
// copied into one and written back out byte for byte. Integers on the wire
// are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/constants.hpp"

namespace ostrel::engine {

enum class MessageType : std::uint8_t {
  Initiation = 1,
  Response = 2,
  CookieReply = 3,
  Data = 4,
};

using Bytes4 = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, kMacSize>;

struct InitiationMessage {
  Bytes4 header{};  // type, then three zero bytes
  Bytes4 sender{};
  std::array<std::uint8_t, 32> ephemeral{};
  std::array<std::uint8_t, 32 + kTagSize> encrypted_static{};
  std::array<std::uint8_t, kTimestampSize + kTagSize> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};
};
static_assert(sizeof(InitiationMessage) == 148);

struct ResponseMessage {
  Bytes4 header{};
  Bytes4 sender{};
  Bytes4 receiver{};
  std::array<std::uint8_t, 32> ephemeral{};
  std::array<std::uint8_t, kTagSize> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};
};
static_assert(sizeof(ResponseMessage) == 92);

struct CookieReplyMessage {
  Bytes4 header{};
  Bytes4 receiver{};
  std::array<std::uint8_t, kCookieNonceSize> nonce{};
  std::array<std::uint8_t, kCookieSize + kTagSize> encrypted_cookie{};
};
static_assert(sizeof(CookieReplyMessage) == 64);

// A data message is its header, then ciphertext and tag of any length.
inline constexpr std::size_t kDataOverhead = kDataHeaderSize + kTagSize;
static_assert(kDataOverhead == 32);

// Where mac1 and mac2 sit: each covers every byte before it.
template <class M>
constexpr std::size_t mac1_offset() {
  return sizeof(M) - 2 * kMacSize;
}
template <class M>
constexpr std::size_t mac2_offset() {
  return sizeof(M) - kMacSize;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  store_le32(p, std::uint32_t(v));
  store_le32(p + 4, std::uint32_t(v >> 32));
}

inline Bytes4 message_header(MessageType type) { return {std::uint8_t(type), 0, 0, 0}; }

// Whether a datagram is a message of this type, judged by its header (type,
// then three zero bytes) and its exact length.
inline bool is_message(std::span<const std::uint8_t> d, MessageType type) {
  if (d.size() < 4 || d[0] != std::uint8_t(type) || d[1] != 0 || d[2] != 0 || d[3] != 0)
    return false;
  switch (type) {
    case MessageType::Initiation: return d.size() == sizeof(InitiationMessage);
    case MessageType::Response: return d.size() == sizeof(ResponseMessage);
    case MessageType::CookieReply: return d.size() == sizeof(CookieReplyMessage);
    case MessageType::Data: return d.size() >= kDataOverhead;
  }
  return false;
}

template <class M>
M read_message(std::span<const std::uint8_t> d) {
  M m;
  std::memcpy(&m, d.data(), sizeof(M));
  return m;
}

}  // namespace ostrel::engine
