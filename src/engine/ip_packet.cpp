/*
 * Uses the version nibble to pick a branch, then checks the header's own length fields against the
 * bytes present; the view stays Invalid until its branch has passed every check.
 */
#include "engine/ip_packet.hpp"

#include <cstring>

namespace ostrel::engine {

IpPacketView inspect_ip_packet(std::span<const std::uint8_t> p) {
  IpPacketView view;
  if (p.empty()) return view;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return view;
      const std::size_t header_length = std::size_t(p[0] & 0x0f) * 4;
      // Big-endian, so bytes 0x05 0xdc give 1500.
      const std::size_t total_length = std::size_t(p[2]) << 8 | p[3];
      if (header_length < 20 || total_length < header_length || total_length > p.size())
        return view;
      view.version = IpVersion::V4;
      view.length = total_length;
      std::memcpy(view.source.data(), p.data() + 12, 4);
      return view;
    }
    case 6: {
      constexpr std::size_t kFixedHeader = 40;
      if (p.size() < kFixedHeader) return view;
      // The IPv6 field leaves out the fixed header: a value of 20 means a 60-byte packet.
      const std::size_t total_length = kFixedHeader + (std::size_t(p[4]) << 8 | p[5]);
      if (total_length > p.size()) return view;
      view.version = IpVersion::V6;
      view.length = total_length;
      std::memcpy(view.source.data(), p.data() + 8, 16);
      return view;
    }
    default: return view;
  }
}

}  // namespace ostrel::engine
