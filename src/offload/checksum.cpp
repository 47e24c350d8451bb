#include "offload/checksum.hpp"

#include <cstring>

namespace ostrel::offload {

std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Eight bytes at a time as two big-endian 32-bit words; the carries pile up
  // in the upper half and are folded in at the end.
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word = __builtin_bswap64(word);
    sum += (word >> 32) + (word & 0xFFFFFFFFu);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    sum += load16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += std::uint64_t(p[0]) << 8;
  return sum;
}

std::uint16_t checksum_fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> source,
                                std::span<const std::uint8_t> destination, std::uint8_t protocol,
                                std::uint32_t length) {
  std::uint64_t sum = checksum_add(source);
  sum = checksum_add(destination, sum);
  return sum + protocol + (length >> 16) + (length & 0xFFFF);
}

}  // namespace ostrel::offload
