// What the offload mechanics cost per byte, beside what they save (one
// system call and one pass through the kernel's stack per super-packet
// instead of per segment):
//
//   build/bench/offload_bench --benchmark_min_time=0.5
//
// Cutting a 64 KiB TCP super-packet into MTU-sized segments with full
// checksums, merging a batch of 44 segments back into one, and the checksum
// alone over a full-size packet.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "offload/checksum.hpp"
#include "offload/coalesce.hpp"
#include "offload/segment.hpp"
#include "tun/virtio_header.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::offload;

// Times splitting, merging and checksumming on synthetic data held in memory, with no device or
// socket involved. tcp_packet supplies valid IPv4/TCP packets: one large one for split_packet, and
// 44 consecutive ones for coalesce_tcp. Packets and buffers are allocated before the timed loops,
// so the figures leave that cost out.
constexpr std::size_t kMss = 1380;
constexpr std::size_t kSegments = 44;  // 44 * 1380 + 40 < 65535

// An IPv4/TCP packet with the given payload, checksums right.
std::vector<std::uint8_t> tcp_packet(std::size_t payload, std::uint32_t sequence) {
  // 20 bytes of IPv4 header and 20 of TCP, both without options, then the payload. The total must
  // fit the 16-bit length field; the largest packet built here is 60,760 bytes.
  std::vector<std::uint8_t> p(40 + payload, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  store16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  store16(p.data() + 4, 1);
  p[6] = 0x40;
  p[7] = 0;
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(p.data() + 12, addresses, 8);
  // The checksum field lies inside the bytes being summed, so the fill value must be cleared
  // first. The TCP checksum below needs the same.
  store16(p.data() + 10, 0);
  store16(p.data() + 10, checksum_finish(checksum_add({p.data(), 20})));
  std::uint8_t* t = p.data() + 20;
  store16(t, 40000);
  store16(t + 2, 5201);
  store32(t + 4, sequence);
  store32(t + 8, 1);
  // The header length of five 32-bit words sits in the upper four bits; the next byte sets ACK
  // alone.
  t[12] = 0x50;
  t[13] = 0x10;
  store16(t + 14, 1000);
  store16(t + 16, 0);
  store16(t + 18, 0);
  // The TCP checksum also covers the addresses, the protocol number and the TCP length, which is
  // 1400 for a 1420-byte packet. This sum is the starting value for the one over the segment.
  const std::uint64_t sum = pseudo_header_sum({p.data() + 12, 4}, {p.data() + 16, 4}, 6,
                                              static_cast<std::uint32_t>(p.size() - 20));
  store16(t + 16, checksum_finish(checksum_add({t, p.size() - 20}, sum)));
  return p;
}

void BM_SplitSuperPacket(benchmark::State& state) {
  std::vector<std::uint8_t> packet = tcp_packet(kSegments * kMss, 1);
  // Describes the packet as a TCPv4 super-packet: 40 bytes of headers, 1380 payload bytes per
  // segment, and a checksum that starts at byte 20 with its field 16 bytes further on, at byte 36.
  VirtioHeader h{kNeedsChecksum,
                 static_cast<std::uint8_t>(GsoType::TcpV4),
                 40,
                 static_cast<std::uint16_t>(kMss),
                 20,
                 16};
  std::vector<std::vector<std::uint8_t>> storage(kSegments, std::vector<std::uint8_t>(2048));
  std::array<std::span<std::uint8_t>, kSegments> out;
  for (auto _ : state) {
    // Each call starts with spans over the whole 2048-byte buffers, enough for a 1420-byte
    // segment.
    for (std::size_t i = 0; i < kSegments; ++i) out[i] = storage[i];
    benchmark::DoNotOptimize(split_packet(h, packet, out));
  }
  // Counts the super-packet with its single set of headers, while the merge benchmark counts 40
  // header bytes for each segment.
  state.SetBytesProcessed(state.iterations() * std::int64_t(packet.size()));
  state.counters["segments/s"] =
      benchmark::Counter(double(state.iterations() * kSegments), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitSuperPacket);

void BM_CoalesceBatch(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < kSegments; ++i) {
    // Sequence numbers run on without gaps (1, 1381, 2761, up to 59341), so the segments form one
    // continuous stream.
    packets.push_back(tcp_packet(kMss, static_cast<std::uint32_t>(1 + i * kMss)));
  }
  // Every buffer is large enough to hold the whole merged packet, not just its own segment.
  std::vector<std::vector<std::uint8_t>> buffers(kSegments, std::vector<std::uint8_t>(65535));
  std::array<TunFrame, kSegments> frames;
  std::array<std::size_t, kSegments> order;
  TcpCoalescer coalescer;
  for (auto _ : state) {
    // Restores 44 separate segments and fresh frames before each call, outside the timing, so that
    // no iteration works on what the last one left behind.
    state.PauseTiming();
    for (std::size_t i = 0; i < kSegments; ++i) {
      std::memcpy(buffers[i].data(), packets[i].data(), packets[i].size());
      frames[i] = TunFrame{buffers[i], packets[i].size(), {}};
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(coalesce_tcp(frames, order, coalescer));
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kSegments * (kMss + 40)));
  state.counters["segments/s"] =
      benchmark::Counter(double(state.iterations() * kSegments), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoalesceBatch);

void BM_Checksum1420(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(1420, 0xA5);
  // The same bytes are summed every time, so this shows the cost of the arithmetic with the data
  // already in cache.
  for (auto _ : state) benchmark::DoNotOptimize(checksum_fold(checksum_add(bytes)));
  state.SetBytesProcessed(state.iterations() * 1420);
}
BENCHMARK(BM_Checksum1420);

}  // namespace
