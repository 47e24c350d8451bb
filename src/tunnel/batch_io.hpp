// Batched packet I/O: the only code that reads or writes the data plane's
// descriptors (the TUN interface and the UDP sockets). A batch is a block of
// storage allocated once, with its packets packed one after another; filling
// and emptying it never allocates, and only the bytes packets actually
// occupy are ever touched (so a batch costs the memory of what it carries).
//
//   PacketBatch packets(kBatchSize, kBatchSize * slot);   // slot: the TUN MTU
//   PacketBatch received(slots, slots * kReceiveRoom);
//   offload::TunReader reader(tun);  offload::TunWriter writer(tun);
//   offload::UdpSender sender{.segmentation = offload::probe_udp_segmentation(sock)};
//   read_tun_batch(reader, packets, slot);      // appends until full
//   for (std::size_t i = 0; i < packets.size(); ++i) use(packets.packet(i));
//   if (!out.fits(n)) send_datagrams(sock, out, sender);
//   std::span<std::uint8_t> room = out.room();  // the free storage, at least n bytes
//   out.commit(length, destination);            // its first length bytes
//   send_datagrams(sock, out, sender);          // sendmmsg; empties out
//   receive_datagrams(sock, received);          // recvmmsg; address(i): source
//   for (k < received.datagram_count(i)) use(received.datagram(i, k));
//   write_tun_batch(writer, packets);           // empties packets
//
// The offloads live below this layer: the TUN reader hands out super-packets
// one MTU-sized segment per packet, the writer merges TCP segments, runs of
// equal datagrams to one destination go out as one UDP_SEGMENT send, and a
// socket with UDP_GRO may put several datagrams of one sender in one receive.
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
#include "offload/tun_io.hpp"
#include "offload/udp_offload.hpp"

namespace ostrel {

// How many packets or datagrams one wake-up of the pump takes from each source.
inline constexpr std::size_t kBatchSize = 64;
// Room for any one receive: the largest UDP payload, or a run of datagrams
// that UDP_GRO coalesced (at most 64 KiB).
inline constexpr std::size_t kReceiveRoom = 65536;
// Where packets start in a batch's storage.
inline constexpr std::size_t kPacketAlignment = 64;
// The storage a packet of `length` bytes takes in a batch.
constexpr std::size_t packet_footprint(std::size_t length) {
  return (length + kPacketAlignment - 1) / kPacketAlignment * kPacketAlignment;
}

class PacketBatch {
 public:
  // At most `capacity` packets in `bytes` bytes of storage.
  PacketBatch(std::size_t capacity, std::size_t bytes);
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == capacity_; }
  // Whether one more packet of up to `length` bytes fits.
  bool fits(std::size_t length) const { return count_ < capacity_ && bytes_ - used_ >= length; }

  std::span<std::uint8_t> packet(std::size_t i) {
    return {storage_.get() + offsets_[i], lengths_[i]};
  }
  std::span<const std::uint8_t> packet(std::size_t i) const {
    return {storage_.get() + offsets_[i], lengths_[i]};
  }
  // Receive: where the datagram came from. Send: where it goes.
  const SocketAddress& address(std::size_t i) const { return addresses_[i]; }

  // Receive: the datagrams in entry i, more than one when the socket
  // coalesced a run of them (UDP_GRO); all but the last are equally long.
  std::size_t datagram_count(std::size_t i) const { return received(i).count(); }
  std::span<const std::uint8_t> datagram(std::size_t i, std::size_t k) const {
    return received(i).datagram(packet(i), k);
  }

  // The free storage, where the next packet goes; only when !full().
  std::span<std::uint8_t> room() { return {storage_.get() + used_, bytes_ - used_}; }
  // Takes the first length bytes of room() as the next packet.
  void commit(std::size_t length, const SocketAddress& address = {});
  void clear() {
    count_ = 0;
    used_ = 0;
  }

 private:
  offload::Received received(std::size_t i) const {
    offload::Received r;
    r.received = true;
    r.length = lengths_[i];
    r.segment_size = segment_sizes_[i];
    return r;
  }

  friend std::size_t read_tun_batch(offload::TunReader&, PacketBatch&, std::size_t);
  friend void write_tun_batch(offload::TunWriter&, PacketBatch&);
  friend std::size_t receive_datagrams(int, PacketBatch&);
  friend void send_datagrams(int, PacketBatch&, offload::UdpSender&, std::span<bool>);

  std::size_t capacity_;
  std::size_t bytes_;
  std::size_t count_ = 0;
  std::size_t used_ = 0;                     // storage bytes taken, the next packet's offset
  std::unique_ptr<std::uint8_t[]> storage_;  // not zero-filled: untouched pages cost nothing
  std::unique_ptr<std::size_t[]> offsets_;
  std::unique_ptr<std::size_t[]> lengths_;
  std::unique_ptr<SocketAddress[]> addresses_;
  std::unique_ptr<iovec[]> vectors_;
  std::unique_ptr<mmsghdr[]> messages_;
  std::unique_ptr<std::uint16_t[]> segment_sizes_;  // receive: UDP_GRO size, 0 for one datagram
  std::unique_ptr<std::uint8_t[]> controls_;        // receive: kGroControlSize per entry
};

// Reads packets of up to `largest` bytes (the device's MTU) from the
// non-blocking TUN descriptor until the batch has no room for another or a
// read fails (EAGAIN: nothing more waiting). A super-packet's segments left
// over when the batch is full stay in the reader (reader.pending()) for the
// next batch. Returns how many were read.
std::size_t read_tun_batch(offload::TunReader& reader, PacketBatch& batch, std::size_t largest);

// Writes every packet of the batch to the TUN descriptor (TCP segments
// merged where the writer does that), then empties it.
void write_tun_batch(offload::TunWriter& writer, PacketBatch& batch);

// Receives from the non-blocking UDP socket (recvmmsg) as many times as the
// batch has room for kReceiveRoom bytes, with the sources and, when the
// socket has UDP_GRO, the size of the datagrams coalesced into each receive.
// Returns how many receives were made.
std::size_t receive_datagrams(int sock, PacketBatch& batch);

// Sends every datagram of the batch to its address (sendmmsg, MSG_NOSIGNAL),
// runs of equal datagrams to one address as one UDP_SEGMENT send while the
// sender has segmentation, skipping any the kernel refuses, then empties
// the batch. When refused is given (one entry per datagram), refused[i]
// tells whether datagram i was.
void send_datagrams(int sock, PacketBatch& batch, offload::UdpSender& sender,
                    std::span<bool> refused = {});

}  // namespace ostrel
