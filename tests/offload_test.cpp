// The offload mechanics without any device: checksums, the virtio header,
// cutting super-packets into segments and merging segments into
// super-packets, and the grouping of datagrams for UDP segmentation. Every
// header and checksum is checked against the test's own byte-level
// reconstruction (support/packet_builder.hpp).
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "offload/checksum.hpp"
#include "offload/coalesce.hpp"
#include "offload/segment.hpp"
#include "offload/udp_offload.hpp"
#include "packet_builder.hpp"
#include "tun/virtio_header.hpp"

namespace ostrel {
namespace {

using ostrel::GsoType;
using ostrel::kVirtioHeaderSize;
using ostrel::VirtioHeader;
using test::PacketShape;

// These are bits of the TCP flags byte, so they can be combined with | and cleared with &= ~. The
// segmentation checks treat FIN and PSH as belonging to the last segment and CWR to the first.
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kCwr = 0x80;

// ---------------------------------------------------------------- checksum

TEST(OffloadChecksum, AgreesWithTheWordByWordSumForEveryLengthAndSplit) {
  // The example of RFC 1071 section 3.
  const std::vector<std::uint8_t> example{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 = 0x2ddf0. Folding adds the carry back in, 0xddf0 + 2 =
  // 0xddf2, and finishing inverts that to 0x220d.
  EXPECT_EQ(offload::checksum_fold(offload::checksum_add(example)), 0xddf2);
  EXPECT_EQ(offload::checksum_finish(offload::checksum_add(example)), 0x220d);

  // A fixed seed gives the same bytes on every run, so a failure at some length can be repeated.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 80; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // The two bytes sit in neighbouring 16-bit words, as the low byte of the first and the high
    // byte of the second. Together they give 0x00FF + 0xFF00 = 0xFFFF, so anything more in those
    // words carries out of 16 bits. Four bytes are needed for both words to be whole.
    if (length > 3) bytes[1] = bytes[2] = 0xFF;  // carries
    const std::uint16_t whole = offload::checksum_fold(offload::checksum_add(bytes));
    EXPECT_EQ(whole, test::reference_sum(bytes) == 0 ? 0 : test::reference_sum(bytes)) << length;
    // Splits fall on even offsets because the second call starts pairing bytes afresh. An odd
    // split would swap high and low bytes in the second part. An odd total length is still fine,
    // as the lone byte stays at the very end.
    for (std::size_t split = 0; split <= length; split += 2) {
      const std::span<const std::uint8_t> all(bytes);
      // The unfolded sum of the first part is the starting value for the second, which is how a
      // checksum is built over bytes that do not lie together.
      const std::uint64_t sum =
          offload::checksum_add(all.subspan(split), offload::checksum_add(all.first(split)));
      EXPECT_EQ(offload::checksum_fold(sum), whole) << length << " split at " << split;
    }
  }
  // Many all-ones words: the carries must not be lost.
  const std::vector<std::uint8_t> ones(65535, 0xFF);
  // 65535 bytes make 32767 full words and one lone byte, which counts as 0xFF00. The plain sum is
  // 0x7FFF7F01, and folding gives 0x7FFF + 0x7F01 = 0xFF00. Losing any carry would change that.
  EXPECT_EQ(offload::checksum_fold(offload::checksum_add(ones)), test::reference_sum(ones));
}

// ---------------------------------------------------------------- virtio header

TEST(OffloadVirtioHeader, FieldsSitWhereTheDeviceExpectsThemInHostOrder) {
  // All six values differ, so two fields swapped by the writer or the reader would show up.
  const VirtioHeader h{1, 0x81, 54, 1448, 34, 16};
  std::array<std::uint8_t, kVirtioHeaderSize> bytes{};
  write_virtio_header(h, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0x81);
  const std::uint16_t expected[4] = {54, 1448, 34, 16};
  for (int i = 0; i < 4; ++i) {
    // The 16-bit fields start at offsets 2, 4, 6 and 8. Copying with memcpy reads each one in the
    // machine's own byte order and needs no alignment.
    std::uint16_t field;
    std::memcpy(&field, bytes.data() + 2 + 2 * i, 2);
    EXPECT_EQ(field, expected[i]) << i;
  }
  const VirtioHeader back = read_virtio_header(bytes);
  EXPECT_EQ(back.flags, 1);
  EXPECT_EQ(back.type(), GsoType::TcpV4);  // the ECN bit is not part of the type
  EXPECT_EQ(back.header_length, 54);
  EXPECT_EQ(back.gso_size, 1448);
  EXPECT_EQ(back.checksum_start, 34);
  EXPECT_EQ(back.checksum_offset, 16);
}

// ---------------------------------------------------------------- segmentation

// The virtio header the kernel gives a super-packet read from the device.
VirtioHeader gso_header(const std::vector<std::uint8_t>& packet, std::uint16_t mss) {
  // Protocol 6 is TCP, and anything else is described as UDP, so callers must pass one of the two.
  // TCP has a type for each IP version, while UDP segmentation uses one type for both.
  const bool tcp = test::transport_protocol(packet) == 6;
  const bool v4 = (packet[0] >> 4) == 4;
  VirtioHeader h;
  h.flags = kNeedsChecksum;
  h.gso_type =
      static_cast<std::uint8_t>(tcp ? (v4 ? GsoType::TcpV4 : GsoType::TcpV6) : GsoType::UdpL4);
  // For IPv4 and TCP without options this is 20 + 20 = 40, the bytes that are repeated in front of
  // every segment.
  h.header_length = static_cast<std::uint16_t>(test::ip_header_length(packet) +
                                               test::transport_header_length(packet));
  h.gso_size = mss;
  h.checksum_start = static_cast<std::uint16_t>(test::ip_header_length(packet));
  // The offset counts from checksum_start, not from the start of the packet: 16 in a TCP header, 6
  // in a UDP header.
  h.checksum_offset = tcp ? 16 : 6;
  return h;
}

// Room for up to 64 segments of up to 2 KiB.
struct SegmentBuffers {
  // The spans in out point into these vectors, so the storage must be built first, which the
  // member order ensures, and must stay in place while the spans are used. A copied object would
  // still refer to the buffers of its source.
  std::vector<std::vector<std::uint8_t>> storage =
      std::vector<std::vector<std::uint8_t>>(64, std::vector<std::uint8_t>(2048));
  std::array<std::span<std::uint8_t>, 64> out;
  SegmentBuffers() {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = storage[i];
  }
};

// The kernel leaves the pseudo-header sum in the field of a partial
// checksum; segmentation must not depend on it, so it is made wrong here.
void spoil_checksum_field(std::vector<std::uint8_t>& packet) {
  const std::size_t field =
      test::ip_header_length(packet) + (test::transport_protocol(packet) == 6 ? 16 : 6);
  // XOR with a nonzero value is sure to change the byte, whatever the checksum was. Only the high
  // byte of the field is touched.
  packet[field] ^= 0x5A;
}

// Each case builds one large packet, cuts it, and checks every segment as a packet in its own
// right: lengths, checksums, sequence number, flags and copied header bytes. The payloads are then
// joined again to show that nothing was lost, repeated or reordered.
TEST(OffloadSegmentation, SuperPacketsBecomeSegmentsWithTheirOwnHeaders) {
  struct Case {
    const char* name;
    int version;
    std::uint8_t protocol;
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    std::size_t options;
  };
  // The largest case fills IPv4's 16-bit total length exactly: 20 bytes of IP header, 32 of TCP
  // header with options, and 65483 of payload. At 1448 bytes each that makes 46 segments, within
  // the 64 buffers.
  const Case cases[] = {
      {"v4 tcp, exact multiple", 4, 6, 4 * 1380, 1380, kAck | kPsh, 0},
      {"v4 tcp, remainder, FIN PSH CWR", 4, 6, 10000, 1368, kAck | kPsh | kFin | kCwr, 12},
      {"v4 tcp, one short segment", 4, 6, 300, 1380, kAck | kPsh, 12},
      {"v4 tcp, largest", 4, 6, 65535 - 20 - 32, 1448, kAck, 12},
      {"v6 tcp, remainder", 6, 6, 7001, 1348, kAck | kPsh | kCwr, 12},
      {"v6 tcp, exact multiple", 6, 6, 3 * 1000, 1000, kAck, 0},
      {"v4 udp, remainder", 4, 17, 5000, 1392, 0, 0},
      {"v6 udp, exact multiple", 6, 17, 4 * 1372, 1372, 0, 0},
      {"v4 udp, one datagram", 4, 17, 100, 1392, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketShape shape;
    shape.version = c.version;
    if (c.version == 6) {
      shape.source = test::v6(1);
      shape.destination = test::v6(2);
    }
    shape.protocol = c.protocol;
    shape.flags = c.flags;
    // The sequence number passes zero after 4096 bytes. With segments of 1380 bytes, segment 3
    // starts at offset 4140 and must carry 0x0000002C. Cases with a shorter payload do not reach
    // the wrap.
    shape.sequence = 0xFFFFF000;  // wraps inside the packet
    // Segment 2 is the first to get identifier 0, after 0xFFFE and 0xFFFF.
    shape.id = 0xFFFE;            // wraps too
    // Option byte 1 is the TCP no-operation, so any number of them is well formed. The count must
    // be a multiple of four, since the TCP header length is given in 32-bit words.
    shape.options.assign(c.options, 1);
    shape.payload = test::pattern(c.payload);
    std::vector<std::uint8_t> packet = test::build_packet(shape);
    const VirtioHeader h = gso_header(packet, c.mss);
    spoil_checksum_field(packet);
    // Division rounded up: 10000 bytes at 1368 give (10000 + 1367) / 1368 = 8 segments, seven full
    // ones and a last one of 424 bytes.
    const std::size_t expected_count = (c.payload + c.mss - 1) / c.mss;
    EXPECT_EQ(offload::segment_count(h, packet), expected_count);

    SegmentBuffers buffers;
    // The split takes the packet as writable and may finish a packet in place, so the header
    // comparisons below use a copy taken before the call.
    const std::vector<std::uint8_t> original = packet;
    Result<std::size_t> n = offload::split_packet(h, packet, buffers.out);
    ASSERT_TRUE(n) << n.error();
    // The count has to be right before the loop, which uses it to index the buffers and to decide
    // which segment is the last.
    ASSERT_EQ(*n, expected_count);

    const std::size_t headers =
        test::ip_header_length(original) + test::transport_header_length(original);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < *n; ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const std::span<const std::uint8_t> s = buffers.out[i];
      // Every segment is full except perhaps the last. For 10000 bytes at 1368, segment 7 gets
      // 10000 - 9576 = 424.
      const std::size_t payload = std::min<std::size_t>(c.mss, c.payload - i * c.mss);
      ASSERT_EQ(s.size(), headers + payload);
      if (c.version == 4) {
        // The IPv4 length field covers the header too, while the IPv6 field checked below leaves
        // out the fixed 40-byte header.
        EXPECT_EQ(s[2] << 8 | s[3], int(s.size()));
        EXPECT_EQ((s[4] << 8 | s[5]), (0xFFFE + int(i)) & 0xFFFF);
        EXPECT_TRUE(test::ipv4_header_checksum_ok(s));
      } else {
        EXPECT_EQ(s[4] << 8 | s[5], int(s.size() - 40));
      }
      EXPECT_TRUE(test::transport_checksum_ok(s));
      const std::size_t t = test::ip_header_length(s);
      if (c.protocol == 6) {
        EXPECT_EQ(test::tcp_sequence(s), std::uint32_t(0xFFFFF000u + i * c.mss));
        std::uint8_t flags = c.flags;
        // A FIN or PSH on an earlier segment would mark the end of the data too soon, so both wait
        // for the last one.
        if (i + 1 < *n) flags &= ~(kFin | kPsh);
        // CWR answers a congestion signal once, so it stays on the first segment. With ACK, PSH,
        // FIN and CWR over 8 segments, the first has ACK and CWR, the middle ones ACK, and the
        // last ACK, PSH and FIN.
        if (i > 0) flags &= ~kCwr;
        EXPECT_EQ(test::tcp_flags(s), flags);
        // ports, acknowledgement, header length, window, urgent, options
        EXPECT_TRUE(std::equal(s.begin() + t, s.begin() + t + 4, original.begin() + t));
        // The compared ranges step around what may differ in each segment: the sequence number at
        // bytes 4 to 7, the flags at 13 and the checksum at 16 and 17.
        EXPECT_TRUE(std::equal(s.begin() + t + 8, s.begin() + t + 13, original.begin() + t + 8));
        EXPECT_TRUE(std::equal(s.begin() + t + 14, s.begin() + t + 16, original.begin() + t + 14));
        EXPECT_TRUE(std::equal(s.begin() + t + 18, s.begin() + headers, original.begin() + t + 18));
      } else {
        // The UDP length counts its own 8-byte header, so it has to be rewritten for each
        // datagram.
        EXPECT_EQ(s[t + 4] << 8 | s[t + 5], int(8 + payload));
        EXPECT_TRUE(std::equal(s.begin() + t, s.begin() + t + 4, original.begin() + t));
      }
      // Addresses and the rest of the IP header are the super-packet's.
      const std::size_t at = c.version == 4 ? 12 : 8;
      // The comparison starts at the source address, at byte 12 in IPv4 and 8 in IPv6. The length,
      // identifier and header checksum before it change with the segment and are checked
      // separately.
      EXPECT_TRUE(std::equal(s.begin() + at, s.begin() + t, original.begin() + at));
      const std::vector<std::uint8_t> p = test::payload_of(s);
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, shape.payload);
  }
}

// A packet that needs no cutting still passes through the split, which must fill in a partial
// checksum and leave a complete one alone. The finished packet is compared byte for byte with the
// one the test built.
TEST(OffloadSegmentation, PlainPacketsHaveTheirPartialChecksumCompleted) {
  struct Case {
    const char* name;
    int version;
    std::uint8_t protocol;
    bool partial;
  };
  const Case cases[] = {
      {"v4 tcp partial", 4, 6, true},   {"v6 tcp partial", 6, 6, true},
      {"v4 udp partial", 4, 17, true},  {"v6 udp partial", 6, 17, true},
      {"v4 tcp complete", 4, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketShape shape;
    shape.version = c.version;
    if (c.version == 6) {
      shape.source = test::v6(1);
      shape.destination = test::v6(2);
    }
    shape.protocol = c.protocol;
    shape.payload = test::pattern(777);
    const std::vector<std::uint8_t> complete = test::build_packet(shape);
    std::vector<std::uint8_t> packet = complete;
    VirtioHeader h;
    if (c.partial) {
      // The kernel's partial form: the pseudo-header sum, not inverted.
      const std::size_t t = test::ip_header_length(packet);
      // The field lies 16 bytes into a TCP header and 6 into a UDP header, here counted from the
      // start of the packet.
      const std::size_t field = t + (c.protocol == 6 ? 16 : 6);
      std::vector<std::uint8_t> pseudo;
      const std::size_t length = packet.size() - t;
      if (c.version == 4) {
        // Both address fields are taken together: 8 bytes in IPv4 and 32 in IPv6.
        pseudo.assign(packet.begin() + 12, packet.begin() + 20);
      } else {
        pseudo.assign(packet.begin() + 8, packet.begin() + 40);
      }
      // The pseudo-header ends with the protocol and the transport length, high byte first. A UDP
      // packet here has 8 + 777 = 785 bytes, giving 0x03, 0x11. The wider length field and extra
      // zeros of the IPv6 form add nothing to the sum at this size, so one layout serves both
      // versions.
      pseudo.insert(pseudo.end(), {0, c.protocol, std::uint8_t(length >> 8), std::uint8_t(length)});
      const std::uint16_t partial = test::reference_sum(pseudo);
      // With this sum in the field, adding up everything from checksum_start and inverting gives
      // the full checksum, without looking at the IP header again.
      packet[field] = std::uint8_t(partial >> 8);
      packet[field + 1] = std::uint8_t(partial);
      h.flags = kNeedsChecksum;
      h.checksum_start = static_cast<std::uint16_t>(t);
      h.checksum_offset = c.protocol == 6 ? 16 : 6;
    }
    SegmentBuffers buffers;
    Result<std::size_t> n = offload::split_packet(h, packet, buffers.out);
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, 1u);
    // The returned span points at the input rather than at a supplied buffer, so the packet must
    // outlive any use of the result.
    EXPECT_EQ(buffers.out[0].data(), packet.data());  // finished in place
    EXPECT_TRUE(test::transport_checksum_ok(buffers.out[0]));
    EXPECT_EQ(std::vector<std::uint8_t>(buffers.out[0].begin(), buffers.out[0].end()), complete);
  }
}

// Each case starts from input that would be accepted and changes one thing, so a wrongly accepted
// case points at the missing check. The counting function is then held to the same rules.
TEST(OffloadSegmentation, MalformedOrUnsupportedInputIsRefused) {
  PacketShape shape;
  shape.payload = test::pattern(3000);
  const std::vector<std::uint8_t> good = test::build_packet(shape);
  PacketShape v6spec = shape;
  v6spec.version = 6;
  v6spec.source = test::v6(1);
  v6spec.destination = test::v6(2);
  const std::vector<std::uint8_t> good6 = test::build_packet(v6spec);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    VirtioHeader header;
    std::size_t buffers;
    std::size_t buffer_size;
  };
  // This header cuts the 3000 payload bytes into three segments of 1000, and the broken headers
  // below are changed copies of it.
  VirtioHeader ok = gso_header(good, 1000);
  VirtioHeader zero_mss = ok;
  zero_mss.gso_size = 0;
  VirtioHeader ufo = ok;
  ufo.gso_type = static_cast<std::uint8_t>(GsoType::Udp);
  VirtioHeader start_outside = ok;
  start_outside.checksum_start = 3000;
  VirtioHeader start_inside_ip = ok;
  // Offset 12 is the IPv4 source address, while the transport header starts at 20.
  start_inside_ip.checksum_start = 12;
  VirtioHeader plain_field_outside;
  plain_field_outside.flags = kNeedsChecksum;
  // The start itself is still inside the packet, on its last byte. Adding the offset of 16 takes
  // the field outside, so both numbers have to be checked together.
  plain_field_outside.checksum_start = static_cast<std::uint16_t>(good.size() - 1);
  plain_field_outside.checksum_offset = 16;
  // Thirty bytes hold the 20-byte IP header and just half of the smallest TCP header.
  std::vector<std::uint8_t> short_tcp(good.begin(), good.begin() + 30);
  std::vector<std::uint8_t> not_ip = good;
  // The upper four bits give the IP version, here 5, which is neither 4 nor 6.
  not_ip[0] = 0x55;

  // The buffers of 1000 bytes would hold a segment's payload but not its headers as well, so the
  // size check must count both.
  const Case cases[] = {
      {"gso size 0", good, zero_mss, 64, 2048},
      {"fragmentation offload", good, ufo, 64, 2048},
      {"IPv4 type on an IPv6 packet", good6, ok, 64, 2048},
      {"checksum start past the end", good, start_outside, 64, 2048},
      {"checksum start inside the IP header", good, start_inside_ip, 64, 2048},
      {"plain packet, checksum field past the end", good, plain_field_outside, 64, 2048},
      {"TCP header cut short", short_tcp, ok, 64, 2048},
      {"not IP", not_ip, ok, 64, 2048},
      {"buffers smaller than a segment", good, ok, 64, 1000},
      {"no buffers at all", good, ok, 0, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> packet = c.packet;
    std::vector<std::vector<std::uint8_t>> storage(c.buffers,
                                                   std::vector<std::uint8_t>(c.buffer_size));
    std::vector<std::span<std::uint8_t>> out(storage.begin(), storage.end());
    EXPECT_FALSE(offload::split_packet(c.header, packet, out));
  }
  {
    std::vector<std::uint8_t> packet = good;
    std::vector<std::uint8_t> storage(2048);
    std::span<std::uint8_t> out[1] = {storage};
    // Segments are numbered from 0, so the last of three is 2. The buffer is large enough, which
    // leaves the starting index as the reason for refusal.
    EXPECT_FALSE(offload::split_packet(ok, packet, out, 3)) << "past the last segment";
    EXPECT_FALSE(offload::split_packet(VirtioHeader{}, packet, out, 1))
        << "a plain packet's second";
  }
  EXPECT_EQ(offload::segment_count(ok, good), 3u);
  // Input that cannot be segmented counts as 0 segments rather than 1, so a caller can tell it
  // from a plain packet.
  EXPECT_EQ(offload::segment_count(zero_mss, good), 0u);
  EXPECT_EQ(offload::segment_count(ok, good6), 0u);
  EXPECT_EQ(offload::segment_count(VirtioHeader{}, good), 1u);
}

// When there are fewer buffers than segments, the caller repeats the split with the index of the
// next segment. The rounds together must give the same segments as a single call with enough
// buffers.
TEST(OffloadSegmentation, FewBuffersTakeTheSegmentsInRounds) {
  PacketShape shape;
  shape.flags = kAck | kPsh | kCwr;
  // Nine full segments and one of a single byte, so every round size ends on a short round or a
  // very small segment.
  shape.payload = test::pattern(9 * 1000 + 1);
  std::vector<std::uint8_t> packet = test::build_packet(shape);
  const VirtioHeader h = gso_header(packet, 1000);
  ASSERT_EQ(offload::segment_count(h, packet), 10u);
  SegmentBuffers all;
  // value_or turns a failed split into 0, so the assertion fails instead of reading a missing
  // value.
  ASSERT_EQ(offload::split_packet(h, packet, all.out).value_or(0), 10u);
  // Ten segments in threes come as 3, 3, 3 and 1, in fours as 4, 4 and 2, and in nines as 9 and 1.
  for (const std::size_t per_round : {1u, 3u, 4u, 9u}) {
    SCOPED_TRACE(per_round);
    std::size_t next = 0;
    while (next < 10) {
      SegmentBuffers some;
      Result<std::size_t> n =
          offload::split_packet(h, packet, std::span(some.out).first(per_round), next);
      ASSERT_TRUE(n) << n.error();
      ASSERT_EQ(*n, std::min<std::size_t>(per_round, 10 - next));
      for (std::size_t k = 0; k < *n; ++k) {
        // Sequence numbers and flags must follow a segment's place in the whole packet, not in the
        // round. Otherwise each round would start with CWR or end with PSH.
        EXPECT_TRUE(std::ranges::equal(some.out[k], all.out[next + k])) << next + k;
      }
      next += *n;
    }
  }
}

// ---------------------------------------------------------------- coalescing

// A batch of frames over owned buffers, each exactly as long as its packet
// (merging must not need room behind a packet), followed by guard bytes
// that nothing may read.
struct Batch {
  // The frames hold spans into these buffers, so the storage must stay alive and unchanged in size
  // for as long as they are used.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<offload::TunFrame> frames;
  std::vector<std::size_t> order;

  explicit Batch(const std::vector<std::vector<std::uint8_t>>& packets) {
    for (const auto& p : packets) {
      storage.emplace_back(p);
      storage.back().insert(storage.back().end(), 16, 0xEE);
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // Spans are taken after the guard bytes are added, because growing a vector can move its
      // contents. The span stops at the packet's end and leaves the guard outside.
      frames.push_back({std::span(storage[i]).first(packets[i].size()), packets[i].size()});
    }
    // With no merging every packet is listed by itself, so the list needs room for one entry per
    // packet.
    order.resize(packets.size());
  }
  // The bytes a gather write of listed frame i hands the device.
  std::vector<std::uint8_t> written(std::size_t i) const {
    std::array<iovec, offload::kMaxPieces> pieces;
    // All frames are passed because one written packet may be gathered from several of them. The
    // index is a position in frames, not in order. The result starts at the IP header, as the
    // virtio header is read separately.
    const std::size_t n = offload::written_pieces(frames, i, pieces);
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < n; ++k) {
      const auto* p = static_cast<const std::uint8_t*>(pieces[k].iov_base);
      bytes.insert(bytes.end(), p, p + pieces[k].iov_len);
    }
    return bytes;
  }
};

// What the kernel does with a written frame: the partial checksum completed
// and the super-packet cut at gso_size, here with the split under test,
// whose results the reference checks above already vouch for.
std::vector<std::vector<std::uint8_t>> as_kernel_sees(const Batch& batch, std::size_t i) {
  const offload::TunFrame& frame = batch.frames[i];
  const VirtioHeader h = read_virtio_header(frame.header);
  std::vector<std::uint8_t> packet = batch.written(i);
  // A merged_length of 0 marks a frame that was not merged, where there is no total to compare.
  if (frame.merged_length != 0) {
    EXPECT_EQ(packet.size(), frame.merged_length);
  }
  if (h.type() == GsoType::None) {
    EXPECT_EQ(h.flags, 0);
    return {packet};
  }
  // The merged packet's own checksum, completed from the partial sum, must
  // already be right for the whole super-packet.
  std::vector<std::uint8_t> completed = packet;
  const std::size_t field = h.checksum_start + h.checksum_offset;
  // The sum runs from the transport header to the end and includes the partial value already in
  // the field, which supplies the pseudo-header. Inverting it gives the final checksum.
  const std::uint16_t full = static_cast<std::uint16_t>(
      ~test::reference_sum(std::span<const std::uint8_t>(completed).subspan(h.checksum_start)));
  completed[field] = std::uint8_t(full >> 8);
  completed[field + 1] = std::uint8_t(full);
  EXPECT_TRUE(test::transport_checksum_ok(completed));
  if ((packet[0] >> 4) == 4) {
    EXPECT_TRUE(test::ipv4_header_checksum_ok(packet));
  }

  SegmentBuffers buffers;
  Result<std::size_t> n = offload::split_packet(h, packet, buffers.out);
  // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
  // returns one, so the failure is recorded here and the function returns an empty list.
  EXPECT_TRUE(n);
  if (!n) return {};
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::size_t i = 0; i < *n; ++i)
    segments.emplace_back(buffers.out[i].begin(), buffers.out[i].end());
  return segments;
}

PacketShape flow(int version = 4) {
  PacketShape shape;
  shape.version = version;
  if (version == 6) {
    shape.source = test::v6(1);
    shape.destination = test::v6(2);
  }
  // Two padding bytes and the 10-byte timestamp make 12, so the TCP header is 32 bytes long.
  shape.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamp
  return shape;
}

// Consecutive segments of one flow: sizes given, sequence numbers and IPv4
// identifiers counting up, PSH on the last when asked.
std::vector<PacketShape> stream(PacketShape base, const std::vector<std::size_t>& sizes,
                                bool push_last) {
  std::vector<PacketShape> shapes;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PacketShape s = base;
    // Each segment starts where the one before it ended: sizes 1000, 600 and 1000 give offsets 0,
    // 1000 and 1600.
    s.sequence = base.sequence + static_cast<std::uint32_t>(offset);
    s.id = static_cast<std::uint16_t>(base.id + i);
    // The pattern continues from the same offset, so payloads joined in the wrong order differ
    // from the expected bytes.
    s.payload = test::pattern(sizes[i], offset);
    if (push_last && i + 1 == sizes.size()) s.flags |= kPsh;
    offset += sizes[i];
    shapes.push_back(s);
  }
  return shapes;
}

std::vector<std::vector<std::uint8_t>> build_all(const std::vector<PacketShape>& shapes) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& s : shapes) packets.push_back(test::build_packet(s));
  return packets;
}

TEST(OffloadCoalescing, InOrderSegmentsOfOneFlowBecomeOneSuperPacket) {
  for (const int version : {4, 6}) {
    SCOPED_TRACE(version);
    // A shorter segment may stand at the end of a run, so the 700 bytes still join the four full
    // ones.
    const auto packets = build_all(stream(flow(version), {1380, 1380, 1380, 1380, 700}, true));
    Batch batch(packets);
    offload::TcpCoalescer coalescer;
    ASSERT_EQ(offload::coalesce_tcp(batch.frames, batch.order, coalescer), 1u);
    ASSERT_EQ(batch.order[0], 0u);
    const offload::TunFrame& merged = batch.frames[0];
    const VirtioHeader h = read_virtio_header(merged.header);
    EXPECT_EQ(h.flags, kNeedsChecksum);
    EXPECT_EQ(h.type(), version == 4 ? GsoType::TcpV4 : GsoType::TcpV6);
    const std::size_t ip = version == 4 ? 20 : 40;
    EXPECT_EQ(h.header_length, ip + 32);
    EXPECT_EQ(h.gso_size, 1380);
    EXPECT_EQ(h.checksum_start, ip);
    EXPECT_EQ(h.checksum_offset, 16);
    // For IPv4 this is 20 + 32 + 5520 + 700 = 6272 bytes, and IPv6 adds 20 more.
    EXPECT_EQ(merged.merged_length, ip + 32 + 4 * 1380 + 700);
    // PSH was set on the last input packet, so merging has to carry it into the header of the
    // first.
    EXPECT_TRUE(test::tcp_flags(merged.packet()) & kPsh);
    // Cut again the way the kernel would, it gives back exactly the segments.
    EXPECT_EQ(as_kernel_sees(batch, 0), packets);
  }
}

TEST(OffloadCoalescing, OnlyExactContinuationsMerge) {
  // Each case: the packets of a batch, and the groups of input indices that
  // must come out, in this order, each merged into one packet.
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::vector<std::size_t>> groups;
  };
  std::vector<Case> cases;
  const auto base = stream(flow(), {1000, 1000, 1000}, false);
  // Each change is made on a fresh copy of the three segments, and checksums are computed after
  // it, so a case differs from the base by its edit alone.
  auto edit = [&](std::size_t index, auto change) {
    auto shapes = base;
    change(shapes[index]);
    return build_all(shapes);
  };
  cases.push_back({"all three", build_all(base), {{0, 1, 2}}});
  cases.push_back(
      {"a gap in the sequence", edit(1, [](PacketShape& s) { s.sequence += 1; }), {{0}, {1}, {2}}});
  // Taking 1000 off the third sequence number makes it equal to the second's, so the packet
  // repeats data that the run already holds.
  cases.push_back(
      {"a retransmission", edit(2, [](PacketShape& s) { s.sequence -= 1000; }), {{0, 1}, {2}}});
  cases.push_back(
      {"another acknowledgement", edit(1, [](PacketShape& s) { s.ack += 1; }), {{0}, {1}, {2}}});
  cases.push_back({"another window", edit(2, [](PacketShape& s) { s.window += 1; }), {{0, 1}, {2}}});
  cases.push_back(
      {"other options", edit(1, [](PacketShape& s) { s.options[11] = 9; }), {{0}, {1}, {2}}});
  cases.push_back({"no options", edit(1, [](PacketShape& s) { s.options.clear(); }), {{0}, {1}, {2}}});
  cases.push_back({"another TTL", edit(1, [](PacketShape& s) { s.ttl = 9; }), {{0}, {1}, {2}}});
  cases.push_back({"another TOS", edit(1, [](PacketShape& s) { s.tos = 2; }), {{0}, {1}, {2}}});
  cases.push_back(
      {"DF differs", edit(1, [](PacketShape& s) { s.dont_fragment = false; }), {{0}, {1}, {2}}});
  cases.push_back({"FIN", edit(1, [](PacketShape& s) { s.flags |= kFin; }), {{0}, {1}, {2}}});
  // The SYN packet stays alone, but the two behind it still continue each other and form a run of
  // their own.
  cases.push_back({"SYN", edit(0, [](PacketShape& s) { s.flags = kSyn | kAck; }), {{0}, {1, 2}}});
  cases.push_back({"RST", edit(2, [](PacketShape& s) { s.flags = kRst | kAck; }), {{0, 1}, {2}}});
  cases.push_back({"CWR", edit(1, [](PacketShape& s) { s.flags |= kCwr; }), {{0}, {1}, {2}}});
  cases.push_back({"no ACK", edit(1, [](PacketShape& s) { s.flags = kPsh; }), {{0}, {1}, {2}}});
  cases.push_back(
      {"IPv4 options", edit(1, [](PacketShape& s) { s.ipv4_options = 4; }), {{0}, {1}, {2}}});
  // The packet with PSH joins the run and then closes it, so the next one starts afresh even
  // though its sequence number fits.
  cases.push_back(
      {"PSH ends the run", edit(1, [](PacketShape& s) { s.flags |= kPsh; }), {{0, 1}, {2}}});
  // The first packet of a run sets the segment size, so 1200 cannot follow 1000. The last 1000 can
  // follow 1200 as the shorter final segment.
  cases.push_back({"a larger segment does not join",
                   build_all(stream(flow(), {1000, 1200, 1000}, false)),
                   {{0}, {1, 2}}});
  // Cutting at a fixed size allows a short piece at the end only, so nothing may follow the 600
  // bytes.
  cases.push_back({"a shorter segment ends the run",
                   build_all(stream(flow(), {1000, 600, 1000, 1000}, false)),
                   {{0, 1}, {2, 3}}});
  // The last packet continues the first one's sequence exactly, because the empty packet between
  // them uses no sequence numbers. It still stays apart: the empty packet closes the run, which
  // keeps the flow in order.
  cases.push_back({"no payload", build_all(stream(flow(), {1000, 0, 1000}, false)), {{0}, {1}, {2}}});
  {
    // 52 header bytes and 46 payloads of 1400 fill 64452 bytes; one more
    // would pass 65535.
    std::vector<std::size_t> first(46), second(4);
    std::iota(first.begin(), first.end(), 0);
    std::iota(second.begin(), second.end(), 46);
    cases.push_back({"at most 65535 bytes",
                     build_all(stream(flow(), std::vector<std::size_t>(50, 1400), false)),
                     {first, second}});
  }
  {
    auto packets = build_all(base);
    // Merging replaces the checksum, which would give damaged data a valid one. The packet must go
    // out alone and unchanged, so that its receiver can still detect the damage.
    packets[1][packets[1].size() - 1] ^= 1;  // payload damaged after the checksum
    cases.push_back({"a bad checksum", packets, {{0}, {1}, {2}}});
  }
  {
    auto packets = build_all(base);
    // Byte 10 is the high byte of the header checksum. The two packets before it are sound and
    // still merge.
    packets[2][10] ^= 1;  // the IPv4 header checksum
    cases.push_back({"a bad IPv4 header checksum", packets, {{0, 1}, {2}}});
  }
  {
    // Two flows interleaved, with a UDP packet and an IPv6 flow between.
    PacketShape other = flow();
    other.source_port = 40001;
    const auto a = stream(flow(), {900, 900, 900}, true);
    const auto b = stream(other, {800, 800}, false);
    const auto c = stream(flow(6), {700, 700}, false);
    PacketShape udp;
    udp.protocol = 17;
    udp.payload = test::pattern(300);
    // Groups come out in the order of their first packets. The second IPv6 segment, at input 6,
    // joins its run from 4 although other flows lie between.
    cases.push_back({"interleaved flows",
                     build_all({a[0], b[0], udp, a[1], c[0], b[1], c[1], a[2]}),
                     {{0, 3, 7}, {1, 5}, {2}, {4, 6}}});
  }
  {
    // The packets carry padding after their IP length (as decrypted packets
    // may); merging uses the IP length.
    auto packets = build_all(base);
    for (auto& p : packets) p.insert(p.end(), 16, 0);
    cases.push_back({"padding after the packets", packets, {{0, 1, 2}}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch(c.packets);
    offload::TcpCoalescer coalescer;
    const std::size_t n = offload::coalesce_tcp(batch.frames, batch.order, coalescer);
    EXPECT_EQ(n, c.groups.size());
    // With the wrong number of groups, the entries of order and groups no longer match up, so the
    // detailed checks are left out for this case.
    if (n != c.groups.size()) continue;
    for (std::size_t g = 0; g < n; ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      EXPECT_EQ(batch.order[g], c.groups[g][0]);
      // An untouched packet keeps an all-zero virtio header, which asks the device for neither
      // checksum work nor segmentation.
      if (c.groups[g].size() == 1) {
        EXPECT_EQ(batch.frames[batch.order[g]].header,
                  (std::array<std::uint8_t, kVirtioHeaderSize>{}));
      }
      const auto segments = as_kernel_sees(batch, batch.order[g]);
      ASSERT_EQ(segments.size(), c.groups[g].size());
      for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& input = c.packets[c.groups[g][k]];
        // The expected length comes from the IP header, so padding behind the packet is left out.
        // IPv4 stores the total, while IPv6 needs its fixed 40 bytes added.
        const std::size_t length = (input[0] >> 4) == 4 ? std::size_t(input[2] << 8 | input[3])
                                                        : 40 + std::size_t(input[4] << 8 | input[5]);
        EXPECT_EQ(segments[k], std::vector<std::uint8_t>(input.begin(), input.begin() + length)) << k;
      }
    }
  }
}

// One coalescer serves many batches, so each call must start without runs left from the last one.
// The test then covers listing frames without merging, and the empty batch.
TEST(OffloadCoalescing, ReusedStateAndPassThrough) {
  offload::TcpCoalescer coalescer;
  // The same sequence numbers come back in every round, so a run kept from an earlier round would
  // affect the result of the next.
  for (int round = 0; round < 3; ++round) {
    const auto packets = build_all(stream(flow(), {500, 500}, false));
    Batch batch(packets);
    EXPECT_EQ(offload::coalesce_tcp(batch.frames, batch.order, coalescer), 1u) << round;
  }
  {
    // A batch with many runs, then a smaller one with new flows: nothing of
    // the first batch's runs may touch the second batch.
    std::vector<PacketShape> shapes;
    // Ten flows of three segments start their runs at frames 0, 3, 6 and so on up to 27.
    for (std::uint16_t f = 0; f < 10; ++f) {
      PacketShape base = flow();
      base.source_port = static_cast<std::uint16_t>(41000 + f);
      for (const auto& s : stream(base, {700, 700, 700}, false)) shapes.push_back(s);
    }
    Batch big(build_all(shapes));
    EXPECT_EQ(offload::coalesce_tcp(big.frames, big.order, coalescer), 10u);
    // Frame 3 here is where a run of the first batch began; now it is a
    // SYN of its own, between a run and a new flow.
    PacketShape a = flow(), b = flow(), syn = flow();
    a.source_port = 43000;
    b.source_port = 43001;
    syn.source_port = 43002;
    syn.flags = kSyn;
    syn.payload.clear();
    auto small_specs = stream(a, {600, 600, 600}, false);
    small_specs.push_back(syn);
    small_specs.push_back(stream(b, {600}, false)[0]);
    const auto small_packets = build_all(small_specs);
    Batch small(small_packets);
    ASSERT_EQ(offload::coalesce_tcp(small.frames, small.order, coalescer), 3u);
    EXPECT_EQ(as_kernel_sees(small, 0), std::vector<std::vector<std::uint8_t>>(
                                            small_packets.begin(), small_packets.begin() + 3));
    for (const std::size_t single : {3u, 4u}) {
      EXPECT_EQ(small.frames[single].header, (std::array<std::uint8_t, kVirtioHeaderSize>{}))
          << single;
      // Packets that were not merged must keep their bytes as well as their empty header.
      EXPECT_TRUE(std::ranges::equal(small.frames[single].packet(), small_packets[single])) << single;
    }
  }
  const auto packets = build_all(stream(flow(), {500, 500}, false));
  Batch batch(packets);
  // These two segments would merge, but passing through lists every frame as it is, in input
  // order.
  ASSERT_EQ(offload::pass_through(batch.frames, batch.order), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(batch.order[i], i);
    EXPECT_EQ(as_kernel_sees(batch, i), std::vector<std::vector<std::uint8_t>>{packets[i]});
  }
  // An empty batch lists nothing.
  Batch empty({});
  EXPECT_EQ(offload::coalesce_tcp(empty.frames, empty.order, coalescer), 0u);
}

// ---------------------------------------------------------------- UDP runs

TEST(OffloadUdpSegmentation, RunsOfEqualDatagramsWithinTheKernelLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> runs;  // run lengths taken one after another
  };
  // The byte limit is the largest UDP payload over IPv4, 65535 - 20 - 8 = 65507. Datagrams of 1452
  // bytes reach 65340 after 45, and one more would make 66792.
  const Case cases[] = {
      {"equal sizes", {1000, 1000, 1000, 1000, 1000}, {5}},
      {"a shorter one ends a run", {1000, 1000, 500, 1000}, {3, 1}},
      {"a longer one starts a run", {1000, 1200, 1200}, {1, 2}},
      {"one", {500}, {1}},
      {"none", {}, {}},
      {"64 segments at most", std::vector<std::size_t>(70, 100), {64, 6}},
      {"65507 bytes at most", std::vector<std::size_t>(50, 1452), {45, 5}},
      {"an empty datagram goes alone", {1000, 0, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iovec> datagrams;
    // The run length depends on the sizes alone, so the datagrams need no memory behind them.
    for (std::size_t s : c.sizes) datagrams.push_back({nullptr, s});
    std::vector<std::size_t> runs;
    std::span<const iovec> rest(datagrams);
    while (!rest.empty()) {
      const std::size_t n = offload::gso_run_length(rest);
      // A run of 0 would leave rest unchanged and the loop would never end.
      ASSERT_GT(n, 0u);
      runs.push_back(n);
      rest = rest.subspan(n);
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(OffloadUdpReceive, ACoalescedReceiveSplitsAtTheSegmentSize) {
  std::vector<std::uint8_t> buffer = test::pattern(3500);
  offload::Received r;
  r.received = true;
  r.length = 3500;
  r.segment_size = 1000;
  // 3500 bytes at 1000 give three full datagrams and one of 500, so the count is rounded up.
  ASSERT_EQ(r.count(), 4u);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < r.count(); ++i) {
    const auto d = r.datagram(buffer, i);
    EXPECT_EQ(d.size(), i < 3 ? 1000u : 500u);
    joined.insert(joined.end(), d.begin(), d.end());
  }
  EXPECT_EQ(joined, buffer);
  // A segment size of 0 means the receive was not coalesced, so the whole length is one datagram
  // and nothing is divided by the size.
  r.segment_size = 0;
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.datagram(buffer, 0).size(), 3500u);
  r.length = 0;
  EXPECT_EQ(r.count(), 1u);  // an empty datagram is still one
  // The received flag, not the length, tells an empty datagram from no datagram at all.
  r.received = false;
  EXPECT_EQ(r.count(), 0u);
}

}  // namespace
}  // namespace ostrel
