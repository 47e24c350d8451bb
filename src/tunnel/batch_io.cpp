#include "tunnel/batch_io.hpp"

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
      messages_(new mmsghdr[capacity]()) {}

void PacketBatch::commit(std::size_t length, const SocketAddress& address) {
  lengths_[count_] = length;
  addresses_[count_] = address;
  ++count_;
}

std::size_t read_tun_batch(int tun_fd, PacketBatch& batch) {
  const std::size_t before = batch.count_;
  while (!batch.full()) {
    const ssize_t n = ::read(tun_fd, batch.slot(batch.count_), batch.slot_size_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    batch.lengths_[batch.count_] = static_cast<std::size_t>(n);
    ++batch.count_;
  }
  return batch.count_ - before;
}

void write_tun_batch(int tun_fd, PacketBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::span<const std::uint8_t> p = batch.packet(i);
    ssize_t n;
    do {
      n = ::write(tun_fd, p.data(), p.size());
    } while (n < 0 && errno == EINTR);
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
  }
  int n;
  do {
    n = ::recvmmsg(sock, batch.messages_.get() + first, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (std::size_t i = first; i < first + static_cast<std::size_t>(n); ++i) {
    batch.lengths_[i] = batch.messages_[i].msg_len;
    batch.addresses_[i].length = batch.messages_[i].msg_hdr.msg_namelen;
  }
  batch.count_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

void send_datagrams(int sock, PacketBatch& batch) {
  const std::size_t total = batch.count_;
  for (std::size_t i = 0; i < total; ++i) {
    batch.vectors_[i] = iovec{batch.slot(i), batch.lengths_[i]};
    msghdr& h = batch.messages_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(batch.addresses_[i].sockaddr_ptr());
    h.msg_namelen = batch.addresses_[i].length;
    h.msg_iov = &batch.vectors_[i];
    h.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < total) {
    const int n = ::sendmmsg(sock, batch.messages_.get() + done, static_cast<unsigned>(total - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The kernel stops at the first datagram it refuses: drop that one.
    done += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  batch.clear();
}

}  // namespace ostrel
