// Merges the TCP segments of a batch of packets bound for a TUN device with a
// virtio header into super-packets, the way the kernel's receive offload
// does, so the local stack takes a run of segments in one go.
//
//   std::array<TunFrame, 64> frames;      // decrypted packets in 64 KiB buffers
//   std::array<std::size_t, 64> order;
//   TcpCoalescer coalescer;               // reused from batch to batch
//   const std::size_t n = coalesce_tcp(frames, order, coalescer);
//   for (i < n) writev(tun, {frames[order[i]].header, frames[order[i]].packet()});
//
// A segment joins an earlier one of the same batch when it continues it
// exactly: same addresses and ports, the next sequence number, the same
// acknowledgement, window, options, IP type of service and time to live,
// flags ACK (and PSH, which ends the run), a payload no larger than the
// first's, and verified checksums. A run also ends after a shorter
// segment, at 65535 bytes, or when the first frame's buffer is full.
// Everything else (UDP, other protocols, fragments, IPv6 extension headers,
// SYN/FIN/RST segments) passes through unchanged with a plain header.
// A merged packet goes out at the place of its first segment and carries a
// partial checksum (the pseudo-header sum) for the kernel to complete.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "offload/virtio_header.hpp"

namespace ostrel::offload {

// A packet at the start of a caller's buffer, whose space after the packet
// is where merged payloads go, and the virtio header to write before it.
struct TunFrame {
  std::span<std::uint8_t> buffer;
  std::size_t length = 0;  // packet bytes
  std::array<std::uint8_t, kVirtioHeaderSize> header{};

  std::span<std::uint8_t> packet() const { return buffer.first(length); }
};

// Working state of one batch; kept by the caller so that nothing is
// allocated per batch.
struct TcpCoalescer {
  struct Run {
    std::size_t frame = 0;          // where the merged packet is built
    std::uint32_t next_sequence = 0;
    std::uint16_t segment_size = 0; // payload of the first segment
    std::uint16_t segments = 0;
    bool closed = false;            // PSH, a short segment or a full buffer
  };
  static constexpr std::size_t kMaxRuns = 64;
  std::array<Run, kMaxRuns> runs{};
  std::size_t run_count = 0;
};

// Merges what can be merged, sets the virtio header of every frame that is
// to be written, and lists those frames, in the order
// of their first segments, in `order` (which must hold frames.size()
// entries). Returns how many were listed.
std::size_t coalesce_tcp(std::span<TunFrame> frames, std::span<std::size_t> order,
                         TcpCoalescer& state);

// Sets a plain header (no GSO, checksum complete) on every frame and lists
// them all: the path when coalescing is off.
std::size_t pass_through(std::span<TunFrame> frames, std::span<std::size_t> order);

}  // namespace ostrel::offload
