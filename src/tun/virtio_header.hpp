// The header a TUN device opened with IFF_VNET_HDR puts in front of every
// packet read from it and expects in front of every packet written to it:
// how the packet is to be segmented (GSO) and whether its transport checksum
// still has to be completed.
//
//   VirtioHeader h = read_virtio_header(frame);          // frame from read(tun)
//   std::span<std::uint8_t> packet = frame.subspan(kVirtioHeaderSize);
//   write_virtio_header(VirtioHeader{}, frame);           // "a plain packet"
//
// The device speaks the legacy layout in the host's byte order (the TUN
// default unless TUNSETVNETLE/TUNSETVNETBE change it). This is the one
// definition of it: the device's set-up (tun/tun.cpp) and the offloads
// (offload/) both use it.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel {

inline constexpr std::size_t kVirtioHeaderSize = 10;

// flags
inline constexpr std::uint8_t kNeedsChecksum = 1;  // complete the sum from checksum_start
inline constexpr std::uint8_t kDataValid = 2;      // checksum already verified

// gso_type
enum class GsoType : std::uint8_t {
  None = 0,
  TcpV4 = 1,
  Udp = 3,  // IP fragmentation offload; never requested by this program
  TcpV6 = 4,
  UdpL4 = 5,  // UDP segmentation (USO), IPv4 or IPv6
};
inline constexpr std::uint8_t kGsoEcn = 0x80;  // flag bit beside the type

struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;          // GsoType, possibly with kGsoEcn
  std::uint16_t header_length = 0;    // IP plus transport headers of a GSO packet
  std::uint16_t gso_size = 0;         // payload bytes per segment
  std::uint16_t checksum_start = 0;   // offset of the transport header
  std::uint16_t checksum_offset = 0;  // offset of its checksum field from there

  GsoType type() const { return static_cast<GsoType>(gso_type & ~kGsoEcn); }
};

// The caller guarantees at least kVirtioHeaderSize bytes.
VirtioHeader read_virtio_header(std::span<const std::uint8_t> frame);
void write_virtio_header(const VirtioHeader& header, std::span<std::uint8_t> frame);

}  // namespace ostrel
