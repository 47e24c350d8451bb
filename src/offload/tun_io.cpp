#include "offload/tun_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "offload/segment.hpp"
#include "tun/tun.hpp"

namespace ostrel::offload {
namespace {

constexpr std::size_t kMaxPacket = 65535;
// Reads that give nothing usable (malformed super-packets) before read()
// gives up for this call.
constexpr int kMaxDroppedReads = 8;

}  // namespace

TunReader::TunReader(const TunDevice& tun)
    : fd_(tun.fd.get()),
      virtio_header_(tun.offloads.virtio_header),
      pending_(std::make_unique<std::uint8_t[]>(kMaxPacket)) {}

std::size_t TunReader::next_from_pending(std::span<std::uint8_t> slot) {
  std::span<std::uint8_t> out[1] = {slot};
  const Result<std::size_t> made =
      split_packet(pending_header_, {pending_.get(), pending_length_}, out, next_segment_);
  if (!made || *made != 1) {
    segments_ = 0;
    return 0;
  }
  ++next_segment_;
  return out[0].size();
}

std::size_t TunReader::read(std::span<std::uint8_t> slot) {
  if (pending()) {
    if (const std::size_t n = next_from_pending(slot)) return n;
  }
  const std::size_t in_slot = std::min(slot.size(), kMaxPacket);
  for (int attempt = 0; attempt < kMaxDroppedReads; ++attempt) {
    // The packet straight into the slot, so a plain packet needs no copy;
    // whatever is longer than the slot goes on into the pending buffer,
    // which is free: nothing is pending when the device is read.
    std::array<std::uint8_t, kVirtioHeaderSize> header;
    iovec parts[3] = {{header.data(), header.size()},
                      {slot.data(), in_slot},
                      {pending_.get() + in_slot, kMaxPacket - in_slot}};
    const int first = virtio_header_ ? 0 : 1;
    ssize_t n;
    do {
      n = ::readv(fd_, parts + first, 3 - first);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    const std::size_t header_size = virtio_header_ ? kVirtioHeaderSize : 0;
    if (static_cast<std::size_t>(n) <= header_size) continue;
    const std::size_t length = static_cast<std::size_t>(n) - header_size;
    const VirtioHeader h = virtio_header_ ? read_virtio_header(header) : VirtioHeader{};
    if (h.type() == GsoType::None) {
      // A plain packet longer than the slot is longer than the device's MTU
      // (raised behind our back): dropped, as an interface drops it.
      if (length > in_slot) continue;
      if (!virtio_header_) return length;
      std::span<std::uint8_t> out[1] = {slot};
      if (split_packet(h, slot.first(length), out)) return length;
      continue;
    }
    // A super-packet: whole in the pending buffer, handed out a segment at a
    // time.
    std::memcpy(pending_.get(), slot.data(), std::min(length, in_slot));
    const std::size_t count = segment_count(h, {pending_.get(), length});
    if (count == 0) continue;
    pending_length_ = length;
    pending_header_ = h;
    next_segment_ = 0;
    segments_ = count;
    ++super_packets_;
    if (const std::size_t first_segment = next_from_pending(slot)) return first_segment;
  }
  return 0;
}

TunWriter::TunWriter(const TunDevice& tun, bool coalesce)
    : fd_(tun.fd.get()),
      virtio_header_(tun.offloads.virtio_header),
      coalesce_(coalesce && tun.offloads.virtio_header && tun.offloads.tcp) {}

std::size_t TunWriter::write(std::span<TunFrame> frames) {
  std::size_t writes = 0;
  while (!frames.empty()) {
    const std::span<TunFrame> round = frames.first(std::min(frames.size(), kMaxFrames));
    frames = frames.subspan(round.size());
    std::size_t count;
    if (coalesce_) {
      count = coalesce_tcp(round, order_, coalescer_);
    } else {
      count = pass_through(round, order_);
    }
    for (std::size_t k = 0; k < count; ++k) {
      TunFrame& f = round[order_[k]];
      ssize_t n;
      do {
        if (virtio_header_) {
          // The header, then the packet where it lies, merged payloads and all.
          std::array<iovec, kMaxPieces + 1> parts;
          parts[0] = iovec{f.header.data(), f.header.size()};
          const std::size_t pieces = written_pieces(round, order_[k], std::span(parts).subspan(1));
          n = ::writev(fd_, parts.data(), static_cast<int>(pieces + 1));
        } else {
          n = ::write(fd_, f.buffer.data(), f.length);
        }
      } while (n < 0 && errno == EINTR);
      ++writes;
    }
  }
  return writes;
}

}  // namespace ostrel::offload
