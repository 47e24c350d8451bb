/*
 * Checks an IPv4 or IPv6 packet's headers straight from its bytes and returns their place only
 * when they lie wholly inside the packet. Each size is tested before the bytes it guards are read,
 * so the order of the checks matters.
 */
#include "offload/packet_layout.hpp"

namespace ostrel::offload {

std::optional<PacketLayout> read_layout(std::span<const std::uint8_t> packet, std::uint8_t protocol,
                                        std::size_t transport_offset) {
  if (packet.empty()) return std::nullopt;
  PacketLayout layout;
  layout.version = packet[0] >> 4;
  std::size_t ip_header;
  std::uint8_t own_protocol;
  if (layout.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    ip_header = std::size_t(packet[0] & 0x0F) * 4;
    if (ip_header < 20) return std::nullopt;
    own_protocol = packet[9];
    // A fragment has no transport header of its own to segment or merge.
    if ((packet[6] & 0x3F) != 0 || packet[7] != 0) return std::nullopt;
  } else if (layout.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    ip_header = 40;
    own_protocol = packet[6];
  } else {
    return std::nullopt;
  }
  if (transport_offset == 0) {
    transport_offset = ip_header;
    if (protocol != 0 && own_protocol != protocol) return std::nullopt;
    protocol = own_protocol;
  } else if (transport_offset < ip_header || (layout.version == 4 && transport_offset != ip_header)) {
    return std::nullopt;
  } else if (protocol == 0) {
    // Behind IPv6 extension headers the fixed header's protocol field names the first extension,
    // not the transport, so the packet's own value counts only at offset 40.
    if (transport_offset != ip_header) return std::nullopt;
    protocol = own_protocol;
  }
  layout.transport_offset = transport_offset;
  layout.protocol = protocol;
  if (protocol == kProtocolTcp) {
    if (packet.size() < transport_offset + 20) return std::nullopt;
    layout.transport_length = std::size_t(packet[transport_offset + 12] >> 4) * 4;
    if (layout.transport_length < 20) return std::nullopt;
  } else if (protocol == kProtocolUdp) {
    layout.transport_length = 8;
  } else {
    return std::nullopt;
  }
  // Catches TCP options or a UDP header cut short. Callers subtract header_length() from the
  // packet size, which would wrap without this.
  if (layout.header_length() > packet.size()) return std::nullopt;
  return layout;
}

}  // namespace ostrel::offload
