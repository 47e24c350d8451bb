// Checks that a decrypted payload is one well-formed IP packet before it is
// handed to the local side.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ostrel::engine {

enum class IpVersion { Invalid, V4, V6 };

struct IpPacketView {
  IpVersion version = IpVersion::Invalid;
  std::size_t length = 0;                 // the packet without the padding after it
  std::array<std::uint8_t, 16> source{};  // IPv4 uses the first 4 bytes
};

// IPv4: version 4, header length 20..60 within the total length, total length
// within the payload. IPv6: version 6, the fixed header plus the payload length
// within the payload. Anything else is Invalid.
IpPacketView inspect_ip_packet(std::span<const std::uint8_t> payload);

}  // namespace ostrel::engine
