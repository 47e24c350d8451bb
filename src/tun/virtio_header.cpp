/*
 * Copies the ten header bytes to and from VirtioHeader field by field, both functions using the
 * same offsets and neither swapping bytes.
 */
#include "tun/virtio_header.hpp"

#include <cstring>

namespace ostrel {

VirtioHeader read_virtio_header(std::span<const std::uint8_t> frame) {
  const std::uint8_t* p = frame.data();
  VirtioHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  // Copied with memcpy because the frame need not be aligned for a 16-bit load.
  std::memcpy(&h.header_length, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.checksum_start, p + 6, 2);
  std::memcpy(&h.checksum_offset, p + 8, 2);
  return h;
}

void write_virtio_header(const VirtioHeader& h, std::span<std::uint8_t> frame) {
  std::uint8_t* p = frame.data();
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p + 2, &h.header_length, 2);
  std::memcpy(p + 4, &h.gso_size, 2);
  std::memcpy(p + 6, &h.checksum_start, 2);
  std::memcpy(p + 8, &h.checksum_offset, 2);
}

}  // namespace ostrel
