/*
 * Builds TCP and UDP packets over IPv4 or IPv6 from a plain description, and reads header fields,
 * payloads and checksums back from raw bytes. Building writes the headers and payload first and
 * computes the transport checksum last, over a pseudo-header derived from the finished bytes.
 * Checking goes through the same pseudo-header and summing code, but with the stored checksum
 * included. The readers do no bounds checks, so a packet must hold at least the bytes its own
 * headers announce.
 */
#include "packet_builder.hpp"

namespace ostrel::test {
namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Pseudo-header followed by the transport bytes.
std::vector<std::uint8_t> with_pseudo_header(std::span<const std::uint8_t> packet) {
  const bool v4 = (packet[0] >> 4) == 4;
  const std::size_t ip = ip_header_length(packet);
  // The end comes from the IP header, not from the span, so bytes after the stated length stay out
  // of the sum. IPv4 states the total length, while IPv6 states only what follows its 40-byte
  // header.
  const std::size_t total = v4 ? get16(packet, 2) : 40 + std::size_t(get16(packet, 4));
  const std::size_t length = total - ip;
  std::vector<std::uint8_t> b;
  if (v4) {
    // Source and destination lie next to each other, so one copy takes both. The pseudo-header is
    // 12 bytes for IPv4 and 40 for IPv6, both even, so the transport bytes keep their 16-bit
    // alignment in the sum.
    b.insert(b.end(), packet.begin() + 12, packet.begin() + 20);
    b.push_back(0);
    b.push_back(transport_protocol(packet));
    b.push_back(static_cast<std::uint8_t>(length >> 8));
    b.push_back(static_cast<std::uint8_t>(length));
  } else {
    b.insert(b.end(), packet.begin() + 8, packet.begin() + 40);
    // The IPv6 pseudo-header has a 32-bit length; its upper half is zero because the length here
    // comes from a 16-bit field.
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(length >> 8));
    b.push_back(static_cast<std::uint8_t>(length));
    b.push_back(0);
    b.push_back(0);
    b.push_back(0);
    b.push_back(transport_protocol(packet));
  }
  b.insert(b.end(), packet.begin() + ip, packet.begin() + total);
  return b;
}

}  // namespace

std::array<std::uint8_t, 16> v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> a{0xfd};
  a[15] = last;
  return a;
}

std::vector<std::uint8_t> pattern(std::size_t length, std::size_t start) {
  std::vector<std::uint8_t> p(length);
  // The quotient stops the values from repeating every 256 bytes: position 0 gives 0, but position
  // 256 gives 1792 + 1, which is 1 as a byte. Values depend only on start + i, so pattern(n, 5)
  // continues a stream after its first 5 bytes.
  for (std::size_t i = 0; i < length; ++i)
    p[i] = static_cast<std::uint8_t>((start + i) * 7 + (start + i) / 251);
  return p;
}

std::uint16_t reference_sum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums as 0x1234
    // + 0x5600 = 0x6834.
    sum += std::uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    // Folding after each word keeps the sum within 16 bits, and one fold is enough: the largest
    // case, 0x1FFFE, becomes 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

std::vector<std::uint8_t> build_packet(const PacketShape& s) {
  const std::size_t ip = s.version == 4 ? 20 + s.ipv4_options : 40;
  const std::size_t transport = s.protocol == 6 ? 20 + s.options.size() : 8;
  const std::size_t total = ip + transport + s.payload.size();
  std::vector<std::uint8_t> b(total, 0);
  if (s.version == 4) {
    // The low half counts 4-byte words: 4 bytes of options make the header 24 bytes and this byte
    // 0x46.
    b[0] = static_cast<std::uint8_t>(0x40 | (ip / 4));
    b[1] = s.tos;
    put16(b, 2, static_cast<std::uint16_t>(total));
    put16(b, 4, s.id);
    b[6] = s.dont_fragment ? 0x40 : 0;
    b[8] = s.ttl;
    b[9] = s.protocol;
    std::copy(s.source.begin(), s.source.begin() + 4, b.begin() + 12);
    std::copy(s.destination.begin(), s.destination.begin() + 4, b.begin() + 16);
    for (std::size_t i = 20; i < ip; ++i) b[i] = 1;  // NOP options
    // Must follow the other header fields, and the checksum bytes must still be zero while they
    // are summed.
    put16(b, 10, static_cast<std::uint16_t>(~reference_sum({b.data(), ip})));
  } else {
    // The traffic class straddles two bytes: a tos of 0xB8 gives 0x6B here and 0x80 in the next.
    b[0] = static_cast<std::uint8_t>(0x60 | (s.tos >> 4));
    b[1] = static_cast<std::uint8_t>(s.tos << 4);
    put16(b, 4, static_cast<std::uint16_t>(total - 40));
    b[6] = s.protocol;
    b[7] = s.ttl;
    std::copy(s.source.begin(), s.source.end(), b.begin() + 8);
    std::copy(s.destination.begin(), s.destination.end(), b.begin() + 24);
  }
  put16(b, ip, s.source_port);
  put16(b, ip + 2, s.destination_port);
  std::size_t field;
  if (s.protocol == 6) {
    put32(b, ip + 4, s.sequence);
    put32(b, ip + 8, s.ack);
    // The TCP header length is also in 4-byte words, in the upper half: 12 bytes of options give
    // 32 bytes and 0x80.
    b[ip + 12] = static_cast<std::uint8_t>((transport / 4) << 4);
    b[ip + 13] = s.flags;
    put16(b, ip + 14, s.window);
    std::copy(s.options.begin(), s.options.end(), b.begin() + ip + 20);
    field = ip + 16;
  } else {
    put16(b, ip + 4, static_cast<std::uint16_t>(transport + s.payload.size()));
    field = ip + 6;
  }
  std::copy(s.payload.begin(), s.payload.end(), b.begin() + ip + transport);
  // Needs the IP lengths, ports and payload in place, with the checksum field still zero.
  std::uint16_t check = static_cast<std::uint16_t>(~reference_sum(with_pseudo_header(b)));
  // A zero UDP checksum field means that none was computed, so a computed zero is sent as 0xFFFF,
  // its equal in ones' complement.
  if (check == 0 && s.protocol == 17) check = 0xFFFF;
  put16(b, field, check);
  return b;
}

std::size_t ip_header_length(std::span<const std::uint8_t> p) {
  return (p[0] >> 4) == 4 ? std::size_t(p[0] & 0x0F) * 4 : 40;
}
std::uint8_t transport_protocol(std::span<const std::uint8_t> p) {
  return (p[0] >> 4) == 4 ? p[9] : p[6];
}
std::size_t transport_header_length(std::span<const std::uint8_t> p) {
  return transport_protocol(p) == 6 ? std::size_t(p[ip_header_length(p) + 12] >> 4) * 4 : 8;
}
bool ipv4_header_checksum_ok(std::span<const std::uint8_t> p) {
  // Summing a header together with its own inverted sum gives 0xFFFF when nothing has changed.
  return reference_sum(p.first(ip_header_length(p))) == 0xFFFF;
}
bool transport_checksum_ok(std::span<const std::uint8_t> p) {
  return reference_sum(with_pseudo_header(p)) == 0xFFFF;
}
std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> p) {
  const std::size_t start = ip_header_length(p) + transport_header_length(p);
  const std::size_t total = (p[0] >> 4) == 4 ? get16(p, 2) : 40 + std::size_t(get16(p, 4));
  return {p.begin() + start, p.begin() + total};
}
std::uint32_t tcp_sequence(std::span<const std::uint8_t> p) {
  const std::size_t t = ip_header_length(p);
  return std::uint32_t(get16(p, t + 4)) << 16 | get16(p, t + 6);
}
std::uint8_t tcp_flags(std::span<const std::uint8_t> p) { return p[ip_header_length(p) + 13]; }

}  // namespace ostrel::test
