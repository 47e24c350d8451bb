// The Internet checksum (RFC 1071) of IP headers and TCP/UDP segments.
//
//   std::uint64_t sum = pseudo_header_sum(packet_view, IPPROTO_TCP, tcp_length);
//   sum = checksum_add(tcp_segment, sum);
//   const std::uint16_t field = static_cast<std::uint16_t>(~checksum_fold(sum));
//
// Sums are kept unfolded in 64 bits, so any number of pieces can be added
// before the one fold at the end. Every piece but the last must have an even
// length (headers always do).
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::offload {

// Adds the bytes as big-endian 16-bit words (an odd last byte is padded with
// a zero byte) to an unfolded sum.
std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);

// Folds an unfolded sum into 16 bits (ones' complement addition), without
// the final inversion.
std::uint16_t checksum_fold(std::uint64_t sum);

// The unfolded sum of the TCP/UDP pseudo-header. Addresses are 4 bytes
// (IPv4) or 16 bytes (IPv6), in network order; length is the transport
// header plus its payload.
std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> source,
                                std::span<const std::uint8_t> destination, std::uint8_t protocol,
                                std::uint32_t length);

// The value for a checksum field whose bytes were zero while summing:
// ~fold(sum), in host order.
inline std::uint16_t checksum_finish(std::uint64_t sum) {
  return static_cast<std::uint16_t>(~checksum_fold(sum));
}

// Reads and writes the 16-bit big-endian fields of packet headers.
inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void store16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void store32(std::uint8_t* p, std::uint32_t value) {
  store16(p, static_cast<std::uint16_t>(value >> 16));
  store16(p + 2, static_cast<std::uint16_t>(value));
}

}  // namespace ostrel::offload
