#include "offload/coalesce.hpp"

#include <cstring>
#include <optional>

#include "offload/checksum.hpp"
#include "offload/packet_layout.hpp"

namespace ostrel::offload {
namespace {

constexpr std::size_t kMaxPacket = 65535;

// A TCP segment that may take part in a merge.
struct Segment {
  PacketLayout layout;
  std::size_t length = 0;  // IP packet length
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

bool checksum_valid(std::span<const std::uint8_t> packet, const PacketLayout& layout,
                    std::size_t length) {
  const std::size_t transport_total = length - layout.transport_offset;
  const std::uint64_t sum =
      pseudo_header_sum(layout.source(packet), layout.destination(packet), kProtocolTcp,
                        static_cast<std::uint32_t>(transport_total));
  return checksum_fold(checksum_add(packet.subspan(layout.transport_offset, transport_total), sum)) ==
         0xFFFF;
}

std::optional<Segment> mergeable_segment(std::span<const std::uint8_t> packet) {
  std::optional<PacketLayout> layout = read_layout(packet, kProtocolTcp);
  if (!layout) return std::nullopt;
  Segment s;
  s.layout = *layout;
  if (layout->version == 4) {
    // No IP options, so every IPv4 header of a run compares bytewise.
    if (layout->transport_offset != 20) return std::nullopt;
    // A damaged header must still reach the kernel to be dropped there, not
    // be repaired by the merged packet's new header checksum.
    if (checksum_fold(checksum_add(packet.first(20))) != 0xFFFF) return std::nullopt;
    s.length = load16(packet.data() + 2);
  } else {
    s.length = 40 + std::size_t(load16(packet.data() + 4));
  }
  if (s.length > packet.size() || s.length < layout->header_length()) return std::nullopt;
  s.payload = s.length - layout->header_length();
  if (s.payload == 0) return std::nullopt;
  const std::uint8_t* t = packet.data() + layout->transport_offset;
  s.sequence = load32(t + 4);
  s.flags = t[13];
  if ((s.flags & ~(kTcpAck | kTcpPsh)) != 0 || !(s.flags & kTcpAck)) return std::nullopt;
  if (!checksum_valid(packet, *layout, s.length)) return std::nullopt;
  return s;
}

// Same flow: addresses and ports.
bool same_flow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               const PacketLayout& la, const PacketLayout& lb) {
  if (la.version != lb.version) return false;
  const std::size_t addresses = la.version == 4 ? 8 : 32;
  const std::size_t at = la.version == 4 ? 12 : 8;
  return std::memcmp(a.data() + at, b.data() + at, addresses) == 0 &&
         std::memcmp(a.data() + la.transport_offset, b.data() + lb.transport_offset, 4) == 0;
}

// Everything but lengths, identifiers, sequence numbers, PSH and checksums
// must match for a segment to continue a run.
bool headers_match(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next,
                   const PacketLayout& layout, const PacketLayout& next_layout) {
  if (layout.transport_length != next_layout.transport_length) return false;
  const std::uint8_t* a = first.data();
  const std::uint8_t* b = next.data();
  if (layout.version == 4) {
    // type of service, DF, time to live
    if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8]) return false;
  } else {
    // traffic class and flow label, hop limit
    if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) return false;
  }
  const std::uint8_t* ta = a + layout.transport_offset;
  const std::uint8_t* tb = b + next_layout.transport_offset;
  if (std::memcmp(ta + 8, tb + 8, 4) != 0) return false;                    // acknowledgement
  if (ta[12] != tb[12]) return false;                                       // header length
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;                  // window
  if (std::memcmp(ta + 18, tb + 18, 2) != 0) return false;                  // urgent pointer
  return std::memcmp(ta + 20, tb + 20, layout.transport_length - 20) == 0;  // options
}

// The run of this packet's flow, if the batch has one.
TcpCoalescer::Run* find_run(std::span<TunFrame> frames, TcpCoalescer& state,
                            std::span<const std::uint8_t> packet, const PacketLayout& layout) {
  for (std::size_t r = 0; r < state.run_count; ++r) {
    const std::span<const std::uint8_t> head = frames[state.runs[r].frame].packet();
    if (same_flow(head, packet, *read_layout(head, kProtocolTcp), layout)) return &state.runs[r];
  }
  return nullptr;
}

void write_plain_header(TunFrame& frame) {
  frame.header = {};
  frame.merged_length = 0;
  frame.next = kNoFrame;
}

// Fixes the lengths of a merged packet and gives it its virtio header.
void finish_run(TunFrame& frame, const TcpCoalescer::Run& run) {
  if (run.segments < 2) {
    write_plain_header(frame);
    return;
  }
  const std::span<std::uint8_t> packet = frame.packet();
  const PacketLayout layout = *read_layout(packet, kProtocolTcp);
  frame.merged_length = run.length;
  std::uint8_t* p = packet.data();
  if (layout.version == 4) {
    store16(p + 2, static_cast<std::uint16_t>(run.length));
    store16(p + 10, 0);
    store16(p + 10, checksum_finish(checksum_add(packet.first(20))));
  } else {
    store16(p + 4, static_cast<std::uint16_t>(run.length - 40));
  }
  const std::size_t transport_total = run.length - layout.transport_offset;
  // The kernel completes the sum from checksum_start; the field holds the
  // pseudo-header part, not inverted.
  store16(p + layout.transport_offset + kTcpChecksumOffset,
          checksum_fold(pseudo_header_sum(layout.source(packet), layout.destination(packet),
                                          kProtocolTcp, static_cast<std::uint32_t>(transport_total))));
  VirtioHeader h;
  h.flags = kNeedsChecksum;
  h.gso_type = static_cast<std::uint8_t>(layout.version == 4 ? GsoType::TcpV4 : GsoType::TcpV6);
  h.header_length = static_cast<std::uint16_t>(layout.header_length());
  h.gso_size = run.segment_size;
  h.checksum_start = static_cast<std::uint16_t>(layout.transport_offset);
  h.checksum_offset = kTcpChecksumOffset;
  write_virtio_header(h, frame.header);
}

}  // namespace

std::size_t coalesce_tcp(std::span<TunFrame> frames, std::span<std::size_t> order,
                         TcpCoalescer& state) {
  state.run_count = 0;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TunFrame& frame = frames[i];
    const std::span<std::uint8_t> packet = frame.packet();
    const std::optional<Segment> segment = mergeable_segment(packet);
    if (!segment) {
      // A segment of a flow that cannot merge (no payload, other flags, a
      // bad checksum) ends that flow's run: nothing after it may overtake it.
      if (const std::optional<PacketLayout> layout = read_layout(packet, kProtocolTcp)) {
        if (TcpCoalescer::Run* run = find_run(frames, state, packet, *layout)) run->closed = true;
      }
      write_plain_header(frame);
      order[listed++] = i;
      continue;
    }
    TcpCoalescer::Run* run = find_run(frames, state, packet, segment->layout);
    if (run != nullptr && !run->closed && segment->sequence == run->next_sequence &&
        segment->payload <= run->segment_size) {
      TunFrame& head = frames[run->frame];
      const PacketLayout head_layout = *read_layout(head.packet(), kProtocolTcp);
      const std::size_t merged = run->length + segment->payload;
      if (merged <= kMaxPacket && headers_match(head.packet(), packet, head_layout, segment->layout)) {
        frame.length = segment->length;  // without any padding behind the packet
        frame.payload_offset = segment->layout.header_length();
        frame.next = kNoFrame;
        frames[run->last].next = i;
        run->last = i;
        run->length = merged;
        run->next_sequence += static_cast<std::uint32_t>(segment->payload);
        ++run->segments;
        if (segment->flags & kTcpPsh) {
          head.buffer[head_layout.transport_offset + 13] |= kTcpPsh;
          run->closed = true;
        }
        if (segment->payload < run->segment_size) run->closed = true;
        continue;
      }
    }
    // This segment starts a new run for its flow (replacing one that cannot
    // grow any more), or goes alone when the table is full.
    frame.length = segment->length;  // without any padding behind the packet
    if (run != nullptr) {
      // The frame of the replaced run is finished now; it is already listed.
      finish_run(frames[run->frame], *run);
    } else if (state.run_count < TcpCoalescer::kMaxRuns) {
      run = &state.runs[state.run_count++];
    }
    frame.merged_length = 0;
    frame.next = kNoFrame;
    if (run != nullptr) {
      *run = TcpCoalescer::Run{i,
                               i,
                               segment->length,
                               static_cast<std::uint32_t>(segment->sequence + segment->payload),
                               static_cast<std::uint16_t>(segment->payload),
                               1,
                               (segment->flags & kTcpPsh) != 0};
    } else {
      write_plain_header(frame);
    }
    order[listed++] = i;
  }
  for (std::size_t r = 0; r < state.run_count; ++r)
    finish_run(frames[state.runs[r].frame], state.runs[r]);
  return listed;
}

std::size_t written_pieces(std::span<const TunFrame> frames, std::size_t first, std::span<iovec> out) {
  if (out.empty()) return 0;
  const TunFrame& head = frames[first];
  out[0] = iovec{head.buffer.data(), head.length};
  std::size_t count = 1;
  for (std::size_t i = head.next; i != kNoFrame && count < out.size(); i = frames[i].next) {
    const TunFrame& f = frames[i];
    out[count++] = iovec{f.buffer.data() + f.payload_offset, f.length - f.payload_offset};
  }
  return count;
}

std::size_t pass_through(std::span<TunFrame> frames, std::span<std::size_t> order) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    write_plain_header(frames[i]);
    order[i] = i;
  }
  return frames.size();
}

}  // namespace ostrel::offload
