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
    : fd_(tun.fd.get()), virtio_header_(tun.offloads.virtio_header) {
  if (virtio_header_) pending_ = std::make_unique<std::uint8_t[]>(kMaxPacket);
}

std::size_t TunReader::next_from_pending(std::span<std::uint8_t> slot) {
  std::span<std::uint8_t> out[1] = {slot};
  const Result<std::size_t> made = split_packet(
      pending_header_, {pending_.get(), pending_length_}, out, next_segment_);
  if (!made || *made != 1) {
    segments_ = 0;
    return 0;
  }
  ++next_segment_;
  return out[0].size();
}

std::size_t TunReader::read(std::span<std::uint8_t> slot) {
  if (!virtio_header_) {
    ssize_t n;
    do {
      n = ::read(fd_, slot.data(), slot.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (pending()) {
    if (const std::size_t n = next_from_pending(slot)) return n;
  }
  for (int attempt = 0; attempt < kMaxDroppedReads; ++attempt) {
    // The header apart, the packet straight into the slot: a plain packet
    // needs no copy.
    std::array<std::uint8_t, kVirtioHeaderSize> header;
    iovec parts[2] = {{header.data(), header.size()}, {slot.data(), std::min(slot.size(), kMaxPacket)}};
    ssize_t n;
    do {
      n = ::readv(fd_, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    if (static_cast<std::size_t>(n) <= kVirtioHeaderSize) continue;
    const std::size_t length = static_cast<std::size_t>(n) - kVirtioHeaderSize;
    const VirtioHeader h = read_virtio_header(header);
    if (h.type() == GsoType::None) {
      std::span<std::uint8_t> out[1] = {slot};
      if (split_packet(h, slot.first(length), out)) return length;
      continue;
    }
    // A super-packet: kept aside and handed out a segment at a time.
    const std::size_t count = segment_count(h, slot.first(length));
    if (count == 0) continue;
    std::memcpy(pending_.get(), slot.data(), length);
    pending_length_ = length;
    pending_header_ = h;
    next_segment_ = 0;
    segments_ = count;
    ++super_packets_;
    if (const std::size_t first = next_from_pending(slot)) return first;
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
          iovec parts[2] = {{f.header.data(), f.header.size()}, {f.buffer.data(), f.length}};
          n = ::writev(fd_, parts, 2);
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
