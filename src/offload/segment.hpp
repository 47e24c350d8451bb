// Turns one packet read from a TUN device with a virtio header into packets
// a peer can take: a TCP or UDP super-packet (GSO) is cut into segments of
// gso_size payload bytes, each with its own IP and transport header, and
// every checksum the kernel left to complete is completed.
//
//   const VirtioHeader h = read_virtio_header(frame);
//   std::span<std::uint8_t> packet = frame.subspan(kVirtioHeaderSize);
//   std::array<std::span<std::uint8_t>, 64> out;     // each set to a free buffer
//   Result<std::size_t> n = split_packet(h, packet, out);
//   for (i < *n) encrypt(out[i]);                    // MTU-sized IP packets
//   // more than 64 segments: split_packet(h, packet, out, 64) makes the rest
//
// Segments follow the kernel's own segmentation: IPv4 identifiers count up
// from the super-packet's, TCP sequence numbers advance by the payload before
// them, FIN and PSH stay on the last segment only, CWR on the first only, and
// every segment gets a full IP header checksum and transport checksum.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "tun/virtio_header.hpp"

namespace ostrel::offload {

// How many packets split_packet makes of this packet: 1 for a plain one,
// ceil(payload / gso_size) for a super-packet, 0 when it is malformed.
std::size_t segment_count(const VirtioHeader& header, std::span<const std::uint8_t> packet);

// Makes the segments from number `first` on, as many as `out` has buffers
// for, and returns how many it made. out: on entry, the caller's buffers
// (which must not overlap the packet); on return the first n entries are
// the packets, each at the start of its buffer. A plain packet is finished
// in place and out[0] becomes the packet itself. Fails, with nothing
// usable made, for a malformed packet, an unsupported GSO type, no buffer,
// a buffer too small, or `first` past the last segment.
Result<std::size_t> split_packet(const VirtioHeader& header, std::span<std::uint8_t> packet,
                                 std::span<std::span<std::uint8_t>> out, std::size_t first = 0);

}  // namespace ostrel::offload
