#include "tunnel/batch_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ostrel {

PacketBatch::PacketBatch(std::size_t capacity, std::size_t slot_size)
    : capacity_(capacity),
      slot_size_(slot_size),
      storage_(new std::uint8_t[capacity * slot_size]),
      lengths_(new std::size_t[capacity]()),
      addresses_(new SocketAddress[capacity]),
      vectors_(new iovec[capacity]()),
      messages_(new mmsghdr[capacity]()),
      segment_sizes_(new std::uint16_t[capacity]()),
      controls_(new std::uint8_t[capacity * offload::kGroControlSize]) {}

void PacketBatch::commit(std::size_t length, const SocketAddress& address) {
  lengths_[count_] = length;
  addresses_[count_] = address;
  segment_sizes_[count_] = 0;
  ++count_;
}

std::size_t read_tun_batch(offload::TunReader& reader, PacketBatch& batch) {
  const std::size_t before = batch.count_;
  while (!batch.full()) {
    const std::size_t n = reader.read(batch.room());
    if (n == 0) break;
    batch.commit(n);
  }
  return batch.count_ - before;
}

void write_tun_batch(offload::TunWriter& writer, PacketBatch& batch) {
  // Each packet at the start of its slot, with the rest of the slot free
  // for the payloads merged into it.
  std::array<offload::TunFrame, kBatchSize> frames;
  std::size_t next = 0;
  while (next < batch.count_) {
    const std::size_t count = std::min(kBatchSize, batch.count_ - next);
    for (std::size_t k = 0; k < count; ++k) {
      frames[k] = offload::TunFrame{{batch.slot(next + k), batch.slot_size_}, batch.lengths_[next + k], {}};
    }
    writer.write(std::span(frames).first(count));
    next += count;
  }
  batch.clear();
}

std::size_t receive_datagrams(int sock, PacketBatch& batch) {
  const std::size_t first = batch.count_;
  const std::size_t room = batch.capacity_ - first;
  if (room == 0) return 0;
  for (std::size_t i = first; i < batch.capacity_; ++i) {
    batch.vectors_[i] = iovec{batch.slot(i), batch.slot_size_};
    msghdr& h = batch.messages_[i].msg_hdr;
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
    n = ::recvmmsg(sock, batch.messages_.get() + first, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (std::size_t i = first; i < first + static_cast<std::size_t>(n); ++i) {
    batch.lengths_[i] = batch.messages_[i].msg_len;
    batch.addresses_[i].length = batch.messages_[i].msg_hdr.msg_namelen;
    batch.segment_sizes_[i] = batch.lengths_[i] > 0 ? offload::gro_segment_size(batch.messages_[i].msg_hdr) : 0;
  }
  batch.count_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

void send_datagrams(int sock, PacketBatch& batch, offload::UdpSender& sender, std::span<bool> refused) {
  for (std::size_t i = 0; i < batch.count_; ++i) batch.vectors_[i] = iovec{batch.slot(i), batch.lengths_[i]};
  (void)offload::send_segmented(sock, {batch.vectors_.get(), batch.count_},
                                {batch.addresses_.get(), batch.count_}, sender, refused);
  batch.clear();
}

}  // namespace ostrel
