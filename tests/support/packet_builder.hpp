// Test-side IP packets built and checked byte by byte, independently of the
// offload code: a plain RFC 1071 checksum loop, explicit header layouts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::test {

struct PacketShape {
  int version = 4;
  std::array<std::uint8_t, 16> source{10, 0, 0, 1};  // IPv4 uses the first 4
  std::array<std::uint8_t, 16> destination{10, 0, 0, 2};
  std::uint8_t protocol = 6;  // 6 TCP, 17 UDP
  std::uint16_t source_port = 40000;
  std::uint16_t destination_port = 5201;
  std::uint32_t sequence = 1000;
  std::uint32_t ack = 5000;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 502;
  std::vector<std::uint8_t> options;  // TCP options, a multiple of 4 bytes
  std::uint16_t id = 0x1234;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  bool dont_fragment = true;
  std::size_t ipv4_options = 0;  // extra IPv4 header bytes (NOPs), a multiple of 4
  std::vector<std::uint8_t> payload;
};

// IPv6 addresses fd00::{last}.
std::array<std::uint8_t, 16> v6(std::uint8_t last);

// A complete packet with correct lengths and checksums.
std::vector<std::uint8_t> build_packet(const PacketShape& shape);

// Payload bytes 0, 1, 2, ... offset by `start`, so that every position of a
// stream is recognisable.
std::vector<std::uint8_t> pattern(std::size_t length, std::size_t start = 0);

// RFC 1071, one 16-bit word at a time, folded; not inverted.
std::uint16_t reference_sum(std::span<const std::uint8_t> bytes);

// Header facts read straight from the bytes (IPv4 header without options
// unless ihl says otherwise; IPv6 without extension headers).
std::size_t ip_header_length(std::span<const std::uint8_t> packet);
std::size_t transport_header_length(std::span<const std::uint8_t> packet);
std::uint8_t transport_protocol(std::span<const std::uint8_t> packet);
bool ipv4_header_checksum_ok(std::span<const std::uint8_t> packet);
// Pseudo-header plus segment sum to 0xFFFF; for the length of the packet
// as its IP header states it.
bool transport_checksum_ok(std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> packet);
std::uint32_t tcp_sequence(std::span<const std::uint8_t> packet);
std::uint8_t tcp_flags(std::span<const std::uint8_t> packet);

}  // namespace ostrel::test
