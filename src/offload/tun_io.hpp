// Packet I/O on a TUN device whatever offloads it was granted: one plain IP
// packet per slot on reading (super-packets cut into segments, partial
// checksums completed), and batches of packets on writing (TCP segments
// merged when the device takes super-packets).
//
//   TunReader reader(tun);                       // allocates its 64 KiB once
//   while (batch.fits(tun.mtu)) {
//     const std::size_t n = reader.read(batch.room().first(tun.mtu));
//     if (n == 0) break;                         // nothing waiting
//     batch.commit(n);
//   }
//   TunWriter writer(tun);
//   writer.write(frames);                        // TunFrame per decrypted packet
//
// Both borrow the device, which must outlive them; only the pump's thread
// uses them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "offload/coalesce.hpp"
#include "tun/virtio_header.hpp"

namespace ostrel {
struct TunDevice;
}

namespace ostrel::offload {

class TunReader {
 public:
  explicit TunReader(const TunDevice& tun);

  // The next packet into the slot (which should hold the device's MTU);
  // its length, or 0 when nothing is waiting or a read failed. A
  // super-packet (of any size) is read once and handed out one segment per
  // call; malformed ones are dropped, and so are plain packets longer than
  // the slot.
  std::size_t read(std::span<std::uint8_t> slot);

  // Whether segments of a super-packet already read are still to come,
  // so the next read() returns at once without a system call.
  bool pending() const { return next_segment_ < segments_; }

  // Super-packets read so far (for tests and benchmarks).
  std::uint64_t super_packets() const { return super_packets_; }

 private:
  std::size_t next_from_pending(std::span<std::uint8_t> slot);

  int fd_;
  bool virtio_header_;
  std::unique_ptr<std::uint8_t[]> pending_;  // a super-packet being handed out (64 KiB)
  std::size_t pending_length_ = 0;
  VirtioHeader pending_header_;
  std::size_t next_segment_ = 0;
  std::size_t segments_ = 0;
  std::uint64_t super_packets_ = 0;
};

class TunWriter {
 public:
  // coalesce: merge TCP segments when the device takes super-packets
  // (turned off for a device without TCP offload).
  explicit TunWriter(const TunDevice& tun, bool coalesce = true);

  // Writes every frame's packet (frames' buffers may be changed by merging);
  // failed writes are dropped. Returns the number of writes made.
  std::size_t write(std::span<TunFrame> frames);

  bool coalescing() const { return coalesce_; }

 private:
  static constexpr std::size_t kMaxFrames = 128;  // per round of merging
  int fd_;
  bool virtio_header_;
  bool coalesce_;
  TcpCoalescer coalescer_;
  std::array<std::size_t, kMaxFrames> order_{};
};

}  // namespace ostrel::offload
