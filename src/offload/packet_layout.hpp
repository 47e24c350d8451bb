// Where the headers of an IPv4 or IPv6 packet carrying TCP or UDP sit; shared
// by segmentation and coalescing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ostrel::offload {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// TCP flag bits (byte 13 of the header).
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpCwr = 0x80;

inline constexpr std::size_t kTcpChecksumOffset = 16;
inline constexpr std::size_t kUdpChecksumOffset = 6;

struct PacketLayout {
  int version = 0;                   // 4 or 6
  std::uint8_t protocol = 0;         // kProtocolTcp or kProtocolUdp
  std::size_t transport_offset = 0;  // IP header(s) length
  std::size_t transport_length = 0;  // TCP header with options, or the UDP header
  std::size_t header_length() const { return transport_offset + transport_length; }

  std::span<const std::uint8_t> source(std::span<const std::uint8_t> packet) const {
    return version == 4 ? packet.subspan(12, 4) : packet.subspan(8, 16);
  }
  std::span<const std::uint8_t> destination(std::span<const std::uint8_t> packet) const {
    return version == 4 ? packet.subspan(16, 4) : packet.subspan(24, 16);
  }
};

// Reads the version and the transport header's place and size. The
// transport header starts at transport_offset when it is given (the
// checksum start of a virtio header, which also covers IPv6 extension
// headers); otherwise after the IPv4 header or the fixed IPv6 header, whose
// protocol field must then name TCP or UDP. `protocol` is the expected one
// when the caller knows it (from a GSO type), 0 to take the packet's own.
std::optional<PacketLayout> read_layout(std::span<const std::uint8_t> packet,
                                        std::uint8_t protocol = 0, std::size_t transport_offset = 0);

}  // namespace ostrel::offload
