/*
 * Moves packets between the descriptors and a PacketBatch, whose parallel arrays describe one
 * packet per index. The filling functions append after what the batch already holds and advance
 * count_ and used_ together. The emptying functions hand over every entry and then clear the
 * batch, so its storage is reused from the start.
 */
#include "tunnel/batch_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ostrel {

PacketBatch::PacketBatch(std::size_t capacity, std::size_t bytes)
    : capacity_(capacity),
      bytes_(bytes),
      storage_(new std::uint8_t[bytes]),
      offsets_(new std::size_t[capacity]()),
      lengths_(new std::size_t[capacity]()),
      addresses_(new SocketAddress[capacity]),
      vectors_(new iovec[capacity]()),
      messages_(new mmsghdr[capacity]()),
      segment_sizes_(new std::uint16_t[capacity]()),
      controls_(new std::uint8_t[capacity * offload::kGroControlSize]) {}

void PacketBatch::commit(std::size_t length, const SocketAddress& address) {
  offsets_[count_] = used_;
  lengths_[count_] = length;
  addresses_[count_] = address;
  segment_sizes_[count_] = 0;
  ++count_;
  // Rounding up starts the next packet on a 64-byte step: a 100-byte packet takes 128. The cap
  // matters when the last packet ends in a shorter tail, because used_ beyond bytes_ would make
  // the unsigned bytes_ - used_ wrap to a huge value.
  used_ = std::min(bytes_, used_ + packet_footprint(length));
}

std::size_t read_tun_batch(offload::TunReader& reader, PacketBatch& batch, std::size_t largest) {
  const std::size_t before = batch.count_;
  while (batch.fits(largest)) {
    const std::size_t n = reader.read(batch.room().first(largest));
    if (n == 0) break;
    batch.commit(n);
  }
  return batch.count_ - before;
}

void write_tun_batch(offload::TunWriter& writer, PacketBatch& batch) {
  std::array<offload::TunFrame, kBatchSize> frames;
  std::size_t next = 0;
  while (next < batch.count_) {
    // The frame array holds kBatchSize entries, so a batch of 150 packets goes out as 64, 64 and
    // 22.
    const std::size_t count = std::min(kBatchSize, batch.count_ - next);
    for (std::size_t k = 0; k < count; ++k)
      frames[k] = offload::TunFrame{batch.packet(next + k), batch.lengths_[next + k]};
    writer.write(std::span(frames).first(count));
    next += count;
  }
  batch.clear();
}

std::size_t receive_datagrams(int sock, PacketBatch& batch) {
  const std::size_t first = batch.count_;
  // Each receive reserves the full kReceiveRoom, so 200000 free bytes allow three receives,
  // however short the datagrams are.
  const std::size_t room =
      std::min(batch.capacity_ - first, (batch.bytes_ - batch.used_) / kReceiveRoom);
  if (room == 0) return 0;
  for (std::size_t i = first; i < first + room; ++i) {
    batch.offsets_[i] = batch.used_ + (i - first) * kReceiveRoom;
    batch.vectors_[i] = iovec{batch.storage_.get() + batch.offsets_[i], kReceiveRoom};
    msghdr& h = batch.messages_[i].msg_hdr;
    // Rebuilt before every call, because recvmmsg overwrites the name and control lengths with
    // what it actually delivered.
    h = msghdr{};
    h.msg_name = &batch.addresses_[i].storage;
    h.msg_namelen = sizeof batch.addresses_[i].storage;
    h.msg_iov = &batch.vectors_[i];
    h.msg_iovlen = 1;
    h.msg_control = batch.controls_.get() + i * offload::kGroControlSize;
    h.msg_controllen = offload::kGroControlSize;
  }
  int n;
  do {
    n = ::recvmmsg(sock, batch.messages_.get() + first, static_cast<unsigned>(room), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (std::size_t i = first; i < first + static_cast<std::size_t>(n); ++i) {
    batch.lengths_[i] = batch.messages_[i].msg_len;
    batch.addresses_[i].length = batch.messages_[i].msg_hdr.msg_namelen;
    batch.segment_sizes_[i] =
        batch.lengths_[i] > 0 ? offload::gro_segment_size(batch.messages_[i].msg_hdr) : 0;
  }
  batch.count_ += static_cast<std::size_t>(n);
  // The offsets were fixed before any length was known, so short datagrams keep their full
  // spacing.
  batch.used_ += static_cast<std::size_t>(n) * kReceiveRoom;
  return static_cast<std::size_t>(n);
}

void send_datagrams(int sock, PacketBatch& batch, offload::UdpSender& sender,
                    std::span<bool> refused) {
  for (std::size_t i = 0; i < batch.count_; ++i) {
    // Set here because commit leaves the vectors alone.
    batch.vectors_[i] = iovec{batch.storage_.get() + batch.offsets_[i], batch.lengths_[i]};
  }
  (void)offload::send_segmented(sock, {batch.vectors_.get(), batch.count_},
                                {batch.addresses_.get(), batch.count_}, sender, refused);
  batch.clear();
}

}  // namespace ostrel
