// Merges the TCP segments of a batch of packets bound for a TUN device with a
// virtio header into super-packets, the way the kernel's receive offload
// does, so the local stack takes a run of segments in one go.
//
//   std::array<TunFrame, 64> frames;      // decrypted packets, where they lie
//   std::array<std::size_t, 64> order;
//   TcpCoalescer coalescer;               // reused from batch to batch
//   const std::size_t n = coalesce_tcp(frames, order, coalescer);
//   for (i < n) {
//     std::array<iovec, kMaxPieces> pieces;
//     const std::size_t k = written_pieces(frames, order[i], pieces);
//     writev(tun, {frames[order[i]].header, pieces[0..k)});
//   }
//
// A segment joins an earlier one of the same batch when it continues it
// exactly: same addresses and ports, the next sequence number, the same
// acknowledgement, window, options, IP type of service and time to live,
// flags ACK (and PSH, which ends the run), a payload no larger than the
// first's, and verified checksums. A run also ends after a shorter
// segment or at 65535 bytes.
// Everything else (UDP, other protocols, fragments, IPv6 extension headers,
// SYN/FIN/RST segments) passes through unchanged with a plain header.
// Nothing is copied: a merged packet is its first segment's headers and
// payload followed by the payloads of the segments chained behind it, all
// where they lie, written with one gather write (written_pieces). It goes
// out at the place of its first segment and carries a partial checksum (the
// pseudo-header sum) for the kernel to complete.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <sys/uio.h>

#include "tun/virtio_header.hpp"

namespace ostrel::offload {

inline constexpr std::size_t kNoFrame = ~std::size_t{0};

// A packet at the start of a caller's buffer, and the virtio header to write
// before it. Merging links frames instead of moving bytes: the first frame of
// a merged packet knows the merged length, and every frame of the run knows
// the next one, whose payload follows.
struct TunFrame {
  std::span<std::uint8_t> buffer;
  std::size_t length = 0;  // packet bytes
  std::array<std::uint8_t, kVirtioHeaderSize> header{};
  std::size_t merged_length = 0;   // first frame of a merged packet: its length
  std::size_t next = kNoFrame;     // the frame whose payload follows this one's
  std::size_t payload_offset = 0;  // where this frame's payload starts (its headers' length)

  std::span<std::uint8_t> packet() const { return buffer.first(length); }
};

// The most pieces one written packet can have: a run's segments (at most the
// frames of one round of merging) behind the virtio header.
inline constexpr std::size_t kMaxPieces = 130;

// The pieces of the packet listed frame `first` stands for, in order: the
// frame's own packet, then the payload of each frame merged behind it.
// Returns how many were set (at most out.size()).
std::size_t written_pieces(std::span<const TunFrame> frames, std::size_t first, std::span<iovec> out);

// Working state of one batch; kept by the caller so that nothing is
// allocated per batch.
struct TcpCoalescer {
  struct Run {
    std::size_t frame = 0;   // the first segment, where the merged packet goes out
    std::size_t last = 0;    // the segment merged last
    std::size_t length = 0;  // the merged packet's length so far
    std::uint32_t next_sequence = 0;
    std::uint16_t segment_size = 0;  // payload of the first segment
    std::uint16_t segments = 0;
    bool closed = false;  // PSH or a short segment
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
