// The TUN offloads both ways. The first byte chooses the mode:
//
// even: a round trip. The input describes a batch of TCP segments of a few
//   flows (IPv4 or IPv6, with options, jumps, PSH, damaged checksums, other
//   flags, padding behind the packet, or raw bytes in place of a segment).
//   coalesce_tcp merges them; every written packet (written_pieces, its
//   virtio header) is cut again by split_packet, which must give back
//   exactly the segments that went into it: same payloads, sequence numbers,
//   flags and headers (IPv4 identifiers aside), valid checksums; and every
//   frame of the batch is written exactly once.
// odd: the rest of the input is one frame as a TUN device with a virtio
//   header hands it over (header, then packet): the TUN reader takes it from
//   a socket pair and hands out its segments, which must be IP packets that
//   fit the slot, with valid checksums when the frame was a super-packet;
//   split_packet and segment_count must agree on the count.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "offload/checksum.hpp"
#include "offload/coalesce.hpp"
#include "offload/packet_layout.hpp"
#include "offload/segment.hpp"
#include "offload/tun_io.hpp"
#include "tun/tun.hpp"
#include "tun/virtio_header.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::offload;
using Bytes = std::vector<std::uint8_t>;

// Aborting is what makes the fuzzer count a broken property as a crash and keep the input.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "offload_fuzz: %s\n", what);
  std::abort();
}
void require(bool ok, const char* what) {
  if (!ok) broken(what);
}

// Reads the input front to back; zeros once it is used up.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    // The check comes before the pointer moves, so data never passes the end, and a short input
    // still describes a whole batch.
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

// Sums the segment with its stored checksum included. In one's complement arithmetic that total,
// with the pseudo-header added, folds to 0xFFFF exactly when the stored value fits.
bool transport_checksum_valid(std::span<const std::uint8_t> packet, const PacketLayout& layout) {
  const std::size_t total = packet.size() - layout.transport_offset;
  const std::uint64_t sum = pseudo_header_sum(layout.source(packet), layout.destination(packet),
                                              layout.protocol, static_cast<std::uint32_t>(total));
  return checksum_fold(checksum_add(packet.subspan(layout.transport_offset), sum)) == 0xFFFF;
}

// A segment's IP header checksum (IPv4), IP length and transport checksum.
void require_valid_packet(std::span<const std::uint8_t> packet, std::uint8_t protocol,
                          std::size_t transport_offset = 0) {
  // The layout comes first because every later check indexes the packet through its
  // transport_offset.
  const std::optional<PacketLayout> layout = read_layout(packet, protocol, transport_offset);
  require(layout.has_value(), "a segment without a readable layout");
  if (layout->version == 4) {
    require(load16(packet.data() + 2) == packet.size(), "IPv4 length is not the segment's");
    // The range up to the transport header takes in any IPv4 options, which the header checksum
    // covers too.
    require(checksum_fold(checksum_add(packet.first(layout->transport_offset))) == 0xFFFF,
            "IPv4 header checksum invalid");
  } else {
    // The IPv6 length field leaves out the fixed 40-byte header, so it is added back before
    // comparing.
    require(40 + std::size_t(load16(packet.data() + 4)) == packet.size(),
            "IPv6 length is not the segment's");
  }
  if (protocol == kProtocolUdp) {
    require(load16(packet.data() + layout->transport_offset + 4) ==
                packet.size() - layout->transport_offset,
            "UDP length is not the segment's");
  }
  require(transport_checksum_valid(packet, *layout), "transport checksum invalid");
}

// --- the round trip ----------------------------------------------------------

struct Flow {
  int version;
  // An IPv4 flow uses only the first four bytes of each address.
  std::array<std::uint8_t, 16> source, destination;
  std::uint16_t source_port, destination_port;
  // The sequence number of the flow's next segment; round_trip moves it on by each payload and by
  // each gap.
  std::uint32_t sequence;
};

// Builds IP header, TCP header and payload in one zeroed buffer. The options length must be a
// multiple of 4 and at most 40, since the header length field counts 32-bit words in four bits:
// (20 + 40) / 4 = 15.
Bytes make_segment(const Flow& flow, std::size_t options, std::span<const std::uint8_t> option_bytes,
                   std::uint8_t flags, std::uint16_t window, std::size_t payload,
                   std::uint32_t fill, std::uint8_t tos, std::uint8_t ttl) {
  const std::size_t ip = flow.version == 4 ? 20 : 40;
  const std::size_t tcp = 20 + options;
  Bytes p(ip + tcp + payload);
  std::uint8_t* b = p.data();
  if (flow.version == 4) {
    b[0] = 0x45;
    b[1] = tos;
    store16(b + 2, static_cast<std::uint16_t>(p.size()));
    // The caller passes the frame's index as fill, so identifiers rise through the batch.
    store16(b + 4, static_cast<std::uint16_t>(fill));
    b[6] = 0x40;
    b[8] = ttl;
    b[9] = kProtocolTcp;
    std::memcpy(b + 12, flow.source.data(), 4);
    std::memcpy(b + 16, flow.destination.data(), 4);
    // Must follow the other header fields. The checksum field itself is still zero here, as the
    // computation needs.
    store16(b + 10, checksum_finish(checksum_add({b, 20})));
  } else {
    // The traffic class straddles two bytes: a tos of 4 leaves 0x60 here and puts 0x40 in the next
    // byte.
    b[0] = 0x60 | (tos >> 4);
    b[1] = static_cast<std::uint8_t>(tos << 4);
    store16(b + 4, static_cast<std::uint16_t>(p.size() - 40));
    b[6] = kProtocolTcp;
    b[7] = ttl;
    std::memcpy(b + 8, flow.source.data(), 16);
    std::memcpy(b + 24, flow.destination.data(), 16);
  }
  std::uint8_t* t = b + ip;
  store16(t, flow.source_port);
  store16(t + 2, flow.destination_port);
  store32(t + 4, flow.sequence);
  store32(t + 8, 0x01020304);
  // The header length sits in the upper four bits: 8 option bytes make tcp 28, 28 / 4 = 7, stored
  // as 0x70.
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = flags;
  store16(t + 14, window);
  for (std::size_t i = 0; i < options; ++i)
    t[20 + i] = option_bytes.empty() ? 1 : option_bytes[i % option_bytes.size()];
  // The pattern depends on the frame's index as well as the position, so payload bytes taken from
  // another frame tend to show up in the comparison.
  for (std::size_t i = 0; i < payload; ++i)
    t[tcp + i] = static_cast<std::uint8_t>((fill * 131 + i * 7) >> 3);
  const std::uint64_t sum =
      pseudo_header_sum({b + (flow.version == 4 ? 12 : 8), flow.version == 4 ? 4u : 16u},
                        {b + (flow.version == 4 ? 16 : 24), flow.version == 4 ? 4u : 16u},
                        kProtocolTcp, static_cast<std::uint32_t>(tcp + payload));
  // Comes last, because it covers the ports, flags, options and payload written above, with its
  // own field still zero.
  store16(t + kTcpChecksumOffset, checksum_finish(checksum_add({t, tcp + payload}, sum)));
  return p;
}

// A segment made by split_packet against the one that went into the merge:
// equal but for the IPv4 identifier and the checksums, which must be valid.
void require_same_segment(std::span<const std::uint8_t> made, const Bytes& original) {
  // Equal lengths must be settled first, since the loop below indexes the original by the made
  // segment's positions.
  require(made.size() == original.size(), "a segment's length differs from the original's");
  require_valid_packet(made, kProtocolTcp);
  const PacketLayout layout = *read_layout(made, kProtocolTcp);
  for (std::size_t i = 0; i < made.size(); ++i) {
    // Bytes 4 and 5 are the IPv4 identifier, 10 and 11 the header checksum, which
    // require_valid_packet has already checked.
    if (layout.version == 4 && (i == 4 || i == 5 || i == 10 || i == 11)) continue;
    // Wraps to a huge value for bytes of the IP header; the next condition tests i against the
    // offset before it uses t.
    const std::size_t t = i - layout.transport_offset;
    if (i >= layout.transport_offset && (t == kTcpChecksumOffset || t == kTcpChecksumOffset + 1))
      continue;
    if (made[i] != original[i]) {
      std::fprintf(stderr, "offload_fuzz: byte %zu of %zu: %u, the original has %u\n", i,
                   made.size(), made[i], original[i]);
      broken("a segment differs from the original");
    }
  }
}

void round_trip(Input in) {
  // One buffer for each segment a merged packet can give back, as a batch has at most 64 frames.
  // About 4 MB in all, so static instead of on the stack.
  static std::array<std::array<std::uint8_t, 65535 + 64>, 64> segment_buffers;
  const std::uint8_t shape = in.byte();
  // Gives 0 to 40 bytes in steps of 4: a low nibble of 12 becomes 12 % 11 = 1, so 4 bytes.
  const std::size_t options = std::size_t(shape & 0x0F) % 11 * 4;
  std::array<std::uint8_t, 40> option_bytes{};
  for (std::size_t i = 0; i < options; ++i) option_bytes[i] = in.byte();
  std::array<Flow, 4> flows;
  for (std::size_t f = 0; f < flows.size(); ++f) {
    Flow& flow = flows[f];
    // Each bit of the upper nibble picks one flow's version: a shape of 0x20 makes flow 1 IPv6 and
    // the others IPv4.
    flow.version = ((shape >> 4) >> (f % 4)) & 1 ? 6 : 4;
    flow.source = {10, 0, 0, 1};
    flow.destination = {10, 0, 0, 2};
    if (flow.version == 6) flow.source = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (flow.version == 6) flow.destination = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // Flows of one version share their addresses, so the ports alone tell them apart: 1000/2000,
    // 1001/2000, 1000/2001 and 1001/2001.
    flow.source_port = static_cast<std::uint16_t>(1000 + f % 2);
    flow.destination_port = static_cast<std::uint16_t>(2000 + f / 2);
    // Flow 0 starts 4096 bytes below the wrap, so two payloads of 2794 bytes already carry it past
    // zero.
    flow.sequence = 0xFFFFF000u + static_cast<std::uint32_t>(f) * 0x100;  // wraps soon
  }
  const std::size_t count = 1 + in.byte() % 64;
  std::vector<Bytes> buffers(count);    // what the frames point into, padding included
  std::vector<Bytes> originals(count);  // the packets as they were
  std::vector<TunFrame> frames(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Bits 0 and 1 choose the flow, 2 a gap, 3 PSH, 4 and 5 a variation in window, tos or flags.
    // Bit 7 damages the segment, and bits 6 and 7 together mean raw bytes instead.
    const std::uint8_t control = in.byte();
    const std::uint8_t size = in.byte();
    Bytes packet;
    if ((control & 0xC0) == 0xC0) {  // raw bytes
      // Clamped to what is left, because the copy below reads the input directly, without byte()'s
      // guard; data and size are then moved by hand.
      const std::size_t n = std::min<std::size_t>(size, in.size);
      packet.assign(in.data, in.data + n);
      in.data += n;
      in.size -= n;
    } else {
      Flow& flow = flows[control & 3];
      if (control & 0x04) flow.sequence += in.byte();  // a gap
      std::uint8_t flags = kTcpAck;
      if (control & 0x08) flags |= kTcpPsh;
      // Replaces the flags chosen so far, PSH included, with arbitrary ones that keep ACK set.
      if ((control & 0x30) == 0x30) flags = static_cast<std::uint8_t>(in.byte() | kTcpAck);
      const std::uint16_t window = (control & 0x30) == 0x10 ? 1000 : 2000;
      const std::uint8_t tos = (control & 0x30) == 0x20 ? 4 : 0;
      const std::size_t payload = size == 255 ? 1400 : std::size_t(size) * 11;
      packet = make_segment(flow, options, {option_bytes.data(), options}, flags, window, payload,
                            static_cast<std::uint32_t>(i), tos, 64);
      // Lets the flow's next segment start where this one ends, unless a gap is added first.
      flow.sequence += static_cast<std::uint32_t>(payload);
      // Flips one bit, counting back from the last byte. The remainder keeps the position inside
      // the packet, and with a short payload it can land in the headers.
      if (control & 0x80) packet[packet.size() - 1 - in.byte() % packet.size()] ^= 0x20;  // damaged
    }
    buffers[i] = packet;
    // One byte decides whether there is padding, the next gives 0 to 31 bytes of it. The resize
    // may move the storage, so the frame is pointed at the buffer only afterwards.
    buffers[i].resize(packet.size() + (in.byte() & 0x10 ? in.byte() % 32 : 0), 0xEE);
    originals[i] = std::move(packet);
    frames[i].buffer = buffers[i];
    // The length leaves the padding out, so a merge that copied up to the buffer's end would bring
    // 0xEE bytes into the written packet.
    frames[i].length = originals[i].size();
  }

  std::vector<std::size_t> order(count);
  // Kept from one input to the next, so each batch also runs on whatever state the previous one
  // left behind.
  static TcpCoalescer coalescer;
  const std::size_t listed = coalesce_tcp(frames, order, coalescer);
  require(listed >= 1 && listed <= count, "listed count out of range");

  std::vector<int> written(count, 0);
  for (std::size_t l = 0; l < listed; ++l) {
    const std::size_t first = order[l];
    require(first < count, "listed frame out of range");
    // Strictly rising positions also rule out the same first frame being listed twice.
    if (l > 0) require(first > order[l - 1], "frames not listed in order of their first segments");
    std::vector<std::size_t> chain;
    for (std::size_t i = first; i != kNoFrame; i = frames[i].next) {
      // The size bound ends the walk if the next links form a cycle.
      require(i < count && chain.size() < count, "a broken chain");
      chain.push_back(i);
      ++written[i];
    }
    std::array<iovec, kMaxPieces> pieces;
    const std::size_t k = written_pieces(frames, first, pieces);
    require(k == chain.size(), "pieces and chain differ");
    Bytes wire;
    // Joins the pieces in order, as a gathered write would put them on the device.
    for (std::size_t p = 0; p < k; ++p) {
      const auto* base = static_cast<const std::uint8_t*>(pieces[p].iov_base);
      wire.insert(wire.end(), base, base + pieces[p].iov_len);
    }
    require(wire.size() <= 65535, "a merged packet longer than 65535 bytes");
    const VirtioHeader header = read_virtio_header(frames[first].header);
    if (chain.size() == 1) {
      require(header.type() == GsoType::None && header.flags == 0,
              "a lone packet with a GSO header");
      const Bytes& original = originals[first];
      // A lone packet may be written shorter than its frame but must be a prefix of it; the size
      // test keeps the comparison within the original.
      require(wire.size() <= original.size() && std::equal(wire.begin(), wire.end(), original.begin()),
              "a lone packet changed");
      continue;
    }
    require(frames[first].merged_length == wire.size(), "merged length is not the written length");
    std::array<std::span<std::uint8_t>, 64> out;
    // The spans end up cut to the segments made in them, so full-sized ones are set up again for
    // each merged packet.
    for (std::size_t s = 0; s < out.size(); ++s) out[s] = segment_buffers[s];
    const auto made = split_packet(header, wire, out);
    require(made.has_value(), "split_packet refuses a merged packet");
    require(*made == chain.size(), "a merged packet splits into another number of segments");
    require(segment_count(header, wire) == chain.size(), "segment_count disagrees");
    for (std::size_t s = 0; s < chain.size(); ++s)
      require_same_segment(out[s], originals[chain[s]]);
  }
  // A count of 0 is a lost frame, and 2 or more is one that sits in several chains.
  for (std::size_t i = 0; i < count; ++i)
    require(written[i] == 1, "a frame not written exactly once");
}

// --- one frame from the device ------------------------------------------------

struct Device {
  TunDevice tun;
  int feed = -1;  // the device's other end
  std::optional<TunReader> reader;
  Device() {
    int pair[2];
    // SEQPACKET keeps message boundaries, so one send arrives as one frame, as from a TUN device.
    // Non-blocking lets the reader run dry instead of waiting for a frame that never comes.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair) != 0) broken("socketpair");
    // Asks for 1 MiB each way, so that the largest frame, 65535 bytes and its header, can pass in
    // a single message.
    const int size = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    tun.fd = UniqueFd(pair[0]);
    tun.offloads = {true, true, true};
    // The same 1420 bytes as the slot that from_device reads into.
    tun.mtu = 1420;
    feed = pair[1];
    reader.emplace(tun);
  }
};

void from_device(Input in) {
  static Device device;
  if (in.size < kVirtioHeaderSize || in.size > 65535 + kVirtioHeaderSize) return;
  const std::span<const std::uint8_t> frame(in.data, in.size);
  const VirtioHeader header = read_virtio_header(frame);
  Bytes packet(frame.begin() + kVirtioHeaderSize, frame.end());
  const std::size_t expected = segment_count(header, packet);
  const bool super = header.type() != GsoType::None;
  // Where the transport header of each segment is.
  const std::uint8_t protocol = header.type() == GsoType::UdpL4 ? kProtocolUdp : kProtocolTcp;
  // The header's checksum_start has a meaning only when the flag is set; otherwise 0, the default
  // of require_valid_packet, is passed.
  const std::size_t transport = header.flags & kNeedsChecksum ? header.checksum_start : 0;

  // split_packet by itself: its count is segment_count's.
  static std::array<std::array<std::uint8_t, 65535>, 64> buffers;
  std::array<std::span<std::uint8_t>, 64> out;
  for (std::size_t s = 0; s < out.size(); ++s) out[s] = buffers[s];
  Bytes copy = packet;
  std::size_t split = 0;
  // Splits in rounds of at most 64: with 150 segments and full rounds, first is 0, 64, then 128,
  // and the loop ends at 150.
  for (std::size_t first = 0;;) {
    const auto made = split_packet(header, copy, out, first);
    if (!made) break;
    // At least one segment a round also guarantees that the loop moves forward.
    require(*made >= 1 && *made <= out.size(), "split_packet made an odd number");
    for (std::size_t s = 0; s < *made; ++s) {
      require(!out[s].empty(), "an empty segment");
      if (super) require_valid_packet(out[s], protocol, transport);
    }
    split += *made;
    first += *made;
    if (first >= expected) break;
  }
  // Zero means the frame was refused outright. A refusal after some rounds leaves a partial count,
  // which fails here.
  require(split == expected || split == 0, "split_packet and segment_count disagree");

  // The reader, slot by slot.
  if (::send(device.feed, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
    return;
  std::array<std::uint8_t, 1420> slot;
  std::size_t segments = 0;
  // Reads until 0, which also empties the static device, so that no segment of this frame turns up
  // under the next input.
  while (const std::size_t n = device.reader->read(slot)) {
    require(n <= slot.size(), "a segment longer than the slot");
    require(++segments <= 65535, "the reader never ends");
    if (super) require_valid_packet({slot.data(), n}, protocol, transport);
  }
  require(!device.reader->pending(), "segments still pending after the reader ran dry");
  // A plain packet comes out once if it is not empty and fits the slot, otherwise not at all: 1420
  // bytes give one segment, 1421 none.
  if (!super && header.flags == 0) {
    require(segments == (packet.size() <= slot.size() && !packet.empty() ? 1u : 0u),
            "a plain packet not handed out once");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The mode byte is left out, and both modes take the Input by value, so each reads from its own
  // cursor.
  Input in{data + 1, size - 1};
  if (data[0] & 1) {
    from_device(in);
  } else {
    round_trip(in);
  }
  return 0;
}
