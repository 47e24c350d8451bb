/*
 * Cuts a super-packet into packets of at most gso_size payload bytes, each with its own lengths,
 * sequence number and complete checksums. segment_count and split_packet both validate through
 * gso_layout and round up alike, so their counts agree. No state is kept between calls: a caller
 * with fewer buffers than segments calls split_packet again with `first` advanced by the number
 * returned. A packet without GSO is not copied but finished in place.
 */
#include "offload/segment.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "offload/checksum.hpp"
#include "offload/packet_layout.hpp"

namespace ostrel::offload {
namespace {

// The layout of a super-packet as its header describes it.
std::optional<PacketLayout> gso_layout(const VirtioHeader& h, std::span<const std::uint8_t> packet) {
  std::uint8_t protocol;
  // Stays 0 for UdpL4, which does not tell the IP version, so either one is accepted.
  int version = 0;
  switch (h.type()) {
    case GsoType::TcpV4:
      protocol = kProtocolTcp;
      version = 4;
      break;
    case GsoType::TcpV6:
      protocol = kProtocolTcp;
      version = 6;
      break;
    case GsoType::UdpL4: protocol = kProtocolUdp; break;
    default: return std::nullopt;
  }
  if (h.gso_size == 0) return std::nullopt;
  const std::size_t start = (h.flags & kNeedsChecksum) ? h.checksum_start : 0;
  std::optional<PacketLayout> layout = read_layout(packet, protocol, start);
  if (!layout || (version != 0 && layout->version != version)) return std::nullopt;
  return layout;
}

// Completes a partial checksum: the field holds the pseudo-header sum, the
// rest of the transport segment is added to it.
bool finish_partial_checksum(const VirtioHeader& h, std::span<std::uint8_t> packet) {
  const std::size_t start = h.checksum_start;
  const std::size_t field = start + h.checksum_offset;
  if (field + 2 > packet.size()) return false;
  // The field is summed along with the data, which is how the pseudo-header part gets in; it must
  // not be zeroed first.
  std::uint16_t value = checksum_finish(checksum_add(packet.subspan(start)));
  // A UDP sum of zero means "no checksum"; its other form says zero instead.
  if (value == 0 && h.checksum_offset == kUdpChecksumOffset) value = 0xFFFF;
  store16(packet.data() + field, value);
  return true;
}

void finish_ipv4_header(std::uint8_t* ip, std::size_t header_length) {
  store16(ip + 10, 0);
  store16(ip + 10, checksum_finish(checksum_add({ip, header_length})));
}

}  // namespace

std::size_t segment_count(const VirtioHeader& h, std::span<const std::uint8_t> packet) {
  if (h.type() == GsoType::None) return packet.empty() ? 0 : 1;
  const std::optional<PacketLayout> layout = gso_layout(h, packet);
  if (!layout) return 0;
  const std::size_t payload = packet.size() - layout->header_length();
  // Rounds up: 3000 payload bytes at gso_size 1400 give 4399 / 1400 = 3 segments. Headers without
  // payload still make one; 0 means the packet cannot be split.
  return std::max<std::size_t>(1, (payload + h.gso_size - 1) / h.gso_size);
}

Result<std::size_t> split_packet(const VirtioHeader& h, std::span<std::uint8_t> packet,
                                 std::span<std::span<std::uint8_t>> out, std::size_t first) {
  if (out.empty()) return fail("segmentation: no output buffer");
  if (h.type() == GsoType::None) {
    if (first != 0) return fail("segmentation: a plain packet has one segment");
    if (packet.empty()) return fail("segmentation: empty packet");
    if ((h.flags & kNeedsChecksum) && !finish_partial_checksum(h, packet)) {
      return fail("segmentation: checksum field outside the packet");
    }
    // The output now points into the caller's packet, not into the buffer it named before.
    out[0] = packet;
    return 1;
  }
  const std::optional<PacketLayout> layout = gso_layout(h, packet);
  if (!layout) return fail("segmentation: malformed or unsupported super-packet");
  const std::size_t header_length = layout->header_length();
  const std::size_t offset = layout->transport_offset;
  const std::size_t payload = packet.size() - header_length;
  const std::size_t mss = h.gso_size;
  const std::size_t count = std::max<std::size_t>(1, (payload + mss - 1) / mss);
  if (first >= count) return fail("segmentation: no such segment");
  const std::size_t made = std::min(count - first, out.size());

  const bool tcp = layout->protocol == kProtocolTcp;
  const std::uint16_t first_id = layout->version == 4 ? load16(packet.data() + 4) : 0;
  const std::uint32_t first_sequence = tcp ? load32(packet.data() + offset + 4) : 0;
  const std::uint8_t flags = tcp ? packet[offset + 13] : 0;
  // The addresses are the same in every segment, so their part of the pseudo-header is summed
  // once.
  const std::uint64_t addresses =
      checksum_add(layout->destination(packet), checksum_add(layout->source(packet)));

  for (std::size_t k = 0; k < made; ++k) {
    const std::size_t i = first + k;
    const std::size_t start = i * mss;
    // With 3000 payload bytes and an mss of 1400, segment 2 starts at 2800 and takes the last 200.
    // The inner min keeps the subtraction from wrapping.
    const std::size_t length = std::min(mss, payload - std::min(payload, start));
    const std::size_t total = header_length + length;
    if (out[k].size() < total) return fail("segmentation: output buffer too small");
    std::uint8_t* s = out[k].data();
    std::memcpy(s, packet.data(), header_length);
    std::memcpy(s + header_length, packet.data() + header_length + start, length);

    if (layout->version == 4) {
      store16(s + 2, static_cast<std::uint16_t>(total));
      // Counts from i, not k, so identifiers run on across calls; they wrap at 16 bits.
      store16(s + 4, static_cast<std::uint16_t>(first_id + i));
      finish_ipv4_header(s, offset);
    } else {
      store16(s + 4, static_cast<std::uint16_t>(total - 40));
    }

    std::uint8_t* t = s + offset;
    const std::size_t transport_total = total - offset;
    std::size_t field;
    if (tcp) {
      store32(t + 4, static_cast<std::uint32_t>(first_sequence + start));
      std::uint8_t f = flags;
      // FIN and PSH apply to the end of the data, so only the last segment of the whole packet
      // keeps them, not the last of this call. CWR stays on the first alone.
      if (i + 1 < count) f &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<std::uint8_t>(~kTcpCwr);
      t[13] = f;
      field = kTcpChecksumOffset;
    } else {
      store16(t + 4, static_cast<std::uint16_t>(transport_total));
      field = kUdpChecksumOffset;
    }
    // The copied header still carries the super-packet's checksum, which must not enter the new
    // sum.
    store16(t + field, 0);
    const std::uint64_t sum = addresses + layout->protocol + transport_total;
    std::uint16_t value = checksum_finish(checksum_add({t, transport_total}, sum));
    if (value == 0 && !tcp) value = 0xFFFF;
    store16(t + field, value);
    // Shrinks the caller's span to the packet written, so the full buffer must be set again before
    // the span is reused.
    out[k] = out[k].first(total);
  }
  return made;
}

}  // namespace ostrel::offload
