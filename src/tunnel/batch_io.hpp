// Batched packet I/O: the only code that reads or writes the data plane's
// descriptors (the TUN interface and the UDP sockets). A batch is a fixed set
// of slots, allocated once; filling and emptying it never allocates.
//
//   PacketBatch packets(kBatchSize), datagrams(kBatchSize), out(kBatchSize);
//   read_tun_batch(tun_fd, packets);            // appends up to the free slots
//   for (std::size_t i = 0; i < packets.size(); ++i) use(packets.packet(i));
//   std::span<std::uint8_t> room = out.room();  // a free slot, kSlotSize bytes
//   out.commit(length, destination);            // its first length bytes
//   send_datagrams(sock, out);                  // sendmmsg; empties out
//   receive_datagrams(sock, datagrams);         // recvmmsg; address(i): source
//   write_tun_batch(tun_fd, packets);           // empties packets
//
// Errors are not reported: a failed read or receive ends the batch early, a
// datagram or packet that cannot be sent or written is dropped (non-blocking
// descriptors: a full socket buffer drops too, as a lossy link would).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <sys/socket.h>
#include <sys/uio.h>

#include "base/socket_address.hpp"

namespace ostrel {

// How many packets or datagrams one wake-up of the pump takes from each source.
inline constexpr std::size_t kBatchSize = 64;
// Every slot holds the largest IP packet (65535 bytes) plus the WireGuard
// overhead, with room to spare.
inline constexpr std::size_t kSlotSize = 65536 + 128;

class PacketBatch {
 public:
  explicit PacketBatch(std::size_t capacity, std::size_t slot_size = kSlotSize);
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == capacity_; }

  std::span<std::uint8_t> packet(std::size_t i) { return {slot(i), lengths_[i]}; }
  std::span<const std::uint8_t> packet(std::size_t i) const { return {slot(i), lengths_[i]}; }
  // Receive: where the datagram came from. Send: where it goes.
  const SocketAddress& address(std::size_t i) const { return addresses_[i]; }

  // The next free slot, whole; only when !full().
  std::span<std::uint8_t> room() { return {slot(count_), slot_size_}; }
  // Takes the first length bytes of room() as the next entry.
  void commit(std::size_t length, const SocketAddress& address = {});
  void clear() { count_ = 0; }

 private:
  std::uint8_t* slot(std::size_t i) const { return storage_.get() + i * slot_size_; }

  friend std::size_t read_tun_batch(int, PacketBatch&);
  friend std::size_t receive_datagrams(int, PacketBatch&);
  friend void send_datagrams(int, PacketBatch&);

  std::size_t capacity_;
  std::size_t slot_size_;
  std::size_t count_ = 0;
  std::unique_ptr<std::uint8_t[]> storage_;  // not zero-filled: untouched pages cost nothing
  std::unique_ptr<std::size_t[]> lengths_;
  std::unique_ptr<SocketAddress[]> addresses_;
  std::unique_ptr<iovec[]> vectors_;
  std::unique_ptr<mmsghdr[]> messages_;
};

// Reads packets from the non-blocking TUN descriptor into the free slots
// until they are full or a read fails (EAGAIN: nothing more waiting).
// Returns how many were read.
std::size_t read_tun_batch(int tun_fd, PacketBatch& batch);

// Writes every packet of the batch to the TUN descriptor, then empties it.
void write_tun_batch(int tun_fd, PacketBatch& batch);

// Receives datagrams from the non-blocking UDP socket into the free slots
// (recvmmsg), with their sources. Returns how many arrived.
std::size_t receive_datagrams(int sock, PacketBatch& batch);

// Sends every datagram of the batch to its address (sendmmsg, MSG_NOSIGNAL),
// skipping any the kernel refuses, then empties the batch.
void send_datagrams(int sock, PacketBatch& batch);

}  // namespace ostrel
