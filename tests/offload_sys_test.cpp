// The offloads against the real kernel, inside the test's own namespaces: a
// TUN device with the virtio header hands over TSO and USO super-packets
// from real senders and takes merged TCP segments for a real socket; UDP
// sockets send with UDP_SEGMENT and receive with UDP_GRO. Every offload is
// also switched off to show that the plain path carries the same traffic.
//
// The far end of the TUN device is played by the test itself: it answers
// TCP handshakes and acknowledges data with packets it builds
// (support/packet_builder.hpp).
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "offload/coalesce.hpp"
#include "offload/segment.hpp"
#include "offload/tun_io.hpp"
#include "offload/udp_offload.hpp"
#include "packet_builder.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"
#include "tun/virtio_header.hpp"

namespace ostrel {
namespace {

using ostrel::GsoType;
using ostrel::kVirtioHeaderSize;
using ostrel::VirtioHeader;
using test::PacketShape;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMtu = 1420;
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// The addresses of this side (on the device) and of the far end.
std::array<std::uint8_t, 16> local_address(int version) {
  return version == 4 ? std::array<std::uint8_t, 16>{10, 66, 0, 1} : test::v6(0x01);
}
std::array<std::uint8_t, 16> far_address(int version) {
  return version == 4 ? std::array<std::uint8_t, 16>{10, 66, 0, 2} : test::v6(0x02);
}
SocketAddress socket_address(int version, const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
  if (version == 4) return SocketAddress::ipv4({a[0], a[1], a[2], a[3]}, port);
  return SocketAddress::ipv6(a, port);
}

// A device with both families' addresses, up.
TunDevice configured(Result<TunDevice> tun) {
  EXPECT_TRUE(tun) << tun.error();
  if (!tun) return {};
  set_ipv4_address(tun->name, {10, 66, 0, 1}, 24);
  test::shell("ip -6 addr add fd00::1/64 dev " + tun->name + " nodad");
  bring_interface_up(tun->name);
  return std::move(*tun);
}

// One read from the device, waiting up to the timeout.
std::optional<std::vector<std::uint8_t>> read_frame(const TunDevice& tun, int timeout_ms = 2000) {
  pollfd p{tun.fd.get(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  std::vector<std::uint8_t> frame(kVirtioHeaderSize + 65535);
  const ssize_t n = read(tun.fd.get(), frame.data(), frame.size());
  if (n <= 0) return std::nullopt;
  frame.resize(static_cast<std::size_t>(n));
  return frame;
}

// What a read gave: the packets a peer would get, and whether it came as a
// super-packet of several segments.
struct ReadPackets {
  std::vector<std::vector<std::uint8_t>> packets;
  GsoType gso = GsoType::None;
};

ReadPackets packets_of(const TunDevice& tun, std::vector<std::uint8_t> frame) {
  ReadPackets r;
  if (!tun.offloads.virtio_header) {
    r.packets.push_back(std::move(frame));
    return r;
  }
  const VirtioHeader h = read_virtio_header(frame);
  r.gso = h.type();
  std::span<std::uint8_t> packet = std::span(frame).subspan(kVirtioHeaderSize);
  std::vector<std::vector<std::uint8_t>> storage(512, std::vector<std::uint8_t>(kMtu));
  std::vector<std::span<std::uint8_t>> out(storage.begin(), storage.end());
  Result<std::size_t> n = offload::split_packet(h, packet, out);
  EXPECT_TRUE(n) << n.error();
  if (!n) return r;
  for (std::size_t i = 0; i < *n; ++i) r.packets.emplace_back(out[i].begin(), out[i].end());
  return r;
}

// Writes one plain packet, with a plain header when the device wants one.
void write_packet(const TunDevice& tun, const std::vector<std::uint8_t>& packet) {
  const long expected = long(packet.size() + (tun.offloads.virtio_header ? kVirtioHeaderSize : 0));
  EXPECT_EQ(write_tun_packet(tun, packet), expected);
}

// The next packet read from the device that satisfies the predicate.
template <class Want>
std::optional<std::vector<std::uint8_t>> next_packet(const TunDevice& tun, Want want) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::optional<std::vector<std::uint8_t>> frame = read_frame(tun, 500);
    if (!frame) continue;
    for (auto& p : packets_of(tun, std::move(*frame)).packets) {
      if (want(p)) return p;
    }
  }
  return std::nullopt;
}

std::uint16_t port_at(const std::vector<std::uint8_t>& p, std::size_t offset) {
  const std::size_t t = test::ip_header_length(p);
  return static_cast<std::uint16_t>(p[t + offset] << 8 | p[t + offset + 1]);
}
std::uint32_t ack_of(const std::vector<std::uint8_t>& p) {
  const std::size_t t = test::ip_header_length(p);
  return std::uint32_t(p[t + 8]) << 24 | std::uint32_t(p[t + 9]) << 16 |
         std::uint32_t(p[t + 10]) << 8 | p[t + 11];
}
bool is_tcp_from(const std::vector<std::uint8_t>& p, std::uint16_t port) {
  return test::transport_protocol(p) == 6 && port_at(p, 0) == port;
}
bool is_tcp_to(const std::vector<std::uint8_t>& p, std::uint16_t port) {
  return test::transport_protocol(p) == 6 && port_at(p, 2) == port;
}

// A TCP segment from the far end to this side.
PacketShape from_far_end(int version, std::uint16_t far_port, std::uint16_t local_port) {
  PacketShape s;
  s.version = version;
  s.source = far_address(version);
  s.destination = local_address(version);
  s.source_port = far_port;
  s.destination_port = local_port;
  s.window = 65535;
  return s;
}

std::vector<std::uint8_t> read_all(int fd, std::size_t length) {
  std::vector<std::uint8_t> data(length);
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got < length && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    const ssize_t n = recv(fd, data.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// ---------------------------------------------------------------- the device

TEST(OffloadTunSys, TheKernelGrantsWhatIsAskedAndEveryRefusalLeavesAWorkingDevice) {
  struct Case {
    const char* name;
    TunOffloadRequest request;
    TunOffloads expected;
  };
  // This kernel (6.2 or later) knows every one of them.
  const Case cases[] = {
      {"tcp and udp", {true, true}, {true, true, true}},
      {"tcp only", {true, false}, {true, true, false}},
      {"udp only", {false, true}, {true, false, true}},
      {"none: a plain device", {false, false}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunDevice tun = configured(open_tun_with_offloads(kMtu, c.request));
    ASSERT_TRUE(tun.fd);
    EXPECT_EQ(tun.offloads.virtio_header, c.expected.virtio_header);
    EXPECT_EQ(tun.offloads.tcp, c.expected.tcp);
    EXPECT_EQ(tun.offloads.udp, c.expected.udp);

    // A datagram routed into the device comes out as a complete packet
    // after the header (if any) is read and a partial checksum finished.
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
    const SocketAddress to = socket_address(4, far_address(4), 9000);
    const std::vector<std::uint8_t> payload = test::pattern(333);
    ASSERT_EQ(sendto(udp.get(), payload.data(), payload.size(), 0, to.sockaddr_ptr(), to.length),
              333);
    std::optional<std::vector<std::uint8_t>> p =
        next_packet(tun, [](const std::vector<std::uint8_t>& p) {
          return test::transport_protocol(p) == 17 && port_at(p, 2) == 9000;
        });
    ASSERT_TRUE(p);
    EXPECT_TRUE(test::ipv4_header_checksum_ok(*p));
    EXPECT_TRUE(test::transport_checksum_ok(*p));
    EXPECT_EQ(test::payload_of(*p), payload);
  }
}

// ---------------------------------------------------------------- TSO

// A device asked for some offloads, and whether a sender's super-packets
// reach it whole.
struct DeviceCase {
  const char* name;
  int version;
  TunOffloadRequest request;
  bool expect_super_packets;
};

// A real TCP sender on this side, the test as its receiver at the far end:
// what the device hands over, once cut into segments, is exactly the byte
// stream sent, in segments that fit the MTU, with correct checksums.
TEST(OffloadTunSys, SuperPacketsFromATcpSenderCutIntoMtuSizedSegments) {
  const DeviceCase cases[] = {
      {"IPv4 with TSO", 4, {true, true}, true},
      {"IPv6 with TSO", 6, {true, true}, true},
      {"IPv4 without offloads", 4, {false, false}, false},
      {"IPv6 with UDP offload only", 6, {false, true}, false},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TunDevice tun = configured(open_tun_with_offloads(kMtu, c.request));
    ASSERT_TRUE(tun.fd);
    const std::uint16_t far_port = 7000;
    UniqueFd sender(socket(c.version == 4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const int on = 1;
    setsockopt(sender.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const SocketAddress far = socket_address(c.version, far_address(c.version), far_port);
    connect(sender.get(), far.sockaddr_ptr(), far.length);

    // The handshake, answered with a window scale so the window is wide.
    std::optional<std::vector<std::uint8_t>> syn = next_packet(tun, [&](const auto& p) {
      return is_tcp_to(p, far_port) && (test::tcp_flags(p) & kSyn);
    });
    ASSERT_TRUE(syn);
    const std::uint16_t local_port = port_at(*syn, 0);
    const std::uint32_t their_start = test::tcp_sequence(*syn) + 1;
    PacketShape answer = from_far_end(c.version, far_port, local_port);
    answer.sequence = 77000;
    answer.ack = their_start;
    answer.flags = kSyn | kAck;
    answer.options = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};  // MSS 1460, NOP, window scale 7
    write_packet(tun, test::build_packet(answer));
    pollfd writable{sender.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&writable, 1, 5000), 1);

    const std::vector<std::uint8_t> data = test::pattern(200'000);
    std::size_t written = 0;
    std::vector<std::uint8_t> received(data.size());
    std::uint32_t contiguous = 0;  // bytes received in order
    std::size_t largest_packet = 0;
    PacketShape ack = answer;
    ack.sequence = 77001;
    ack.flags = kAck;
    ack.options.clear();
    ack.window = 4000;  // scaled by 128: about 512 KB
    // The device read as the pump reads it: one packet per slot.
    offload::TunReader reader(tun);
    std::vector<std::uint8_t> slot(65535);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (contiguous < data.size() && Clock::now() < deadline) {
      if (written < data.size()) {
        const ssize_t n =
            send(sender.get(), data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<std::size_t>(n);
      }
      pollfd readable{tun.fd.get(), POLLIN, 0};
      if (poll(&readable, 1, 200) != 1) continue;
      while (const std::size_t n = reader.read(slot)) {
        const std::vector<std::uint8_t> p(slot.begin(), slot.begin() + n);
        if (!is_tcp_to(p, far_port)) continue;
        largest_packet = std::max(largest_packet, p.size());
        EXPECT_LE(p.size(), kMtu);
        if (c.version == 4) {
          EXPECT_TRUE(test::ipv4_header_checksum_ok(p));
        }
        EXPECT_TRUE(test::transport_checksum_ok(p));
        const std::vector<std::uint8_t> payload = test::payload_of(p);
        const std::uint32_t offset = test::tcp_sequence(p) - their_start;
        if (offset + payload.size() > received.size()) continue;
        std::copy(payload.begin(), payload.end(), received.begin() + offset);
        if (offset <= contiguous)
          contiguous = std::max<std::uint32_t>(contiguous, offset + payload.size());
      }
      ack.ack = their_start + contiguous;
      write_packet(tun, test::build_packet(ack));
    }
    ASSERT_EQ(contiguous, data.size());
    EXPECT_EQ(received, data);
    EXPECT_EQ(reader.super_packets() > 0, c.expect_super_packets);
    EXPECT_GT(largest_packet, kMtu - 100u);  // full-size segments, not tiny ones
  }
}

// ---------------------------------------------------------------- coalesced writes

// The test connects from the far end to a real listening socket here and
// sends a stream in batches of segments, merged (or not) before the writes:
// the socket reads exactly the stream, and the kernel acknowledges all of it.
TEST(OffloadTunSys, MergedSegmentsWrittenToTheDeviceReachASocket) {
  struct Case {
    const char* name;
    int version;
    TunOffloadRequest request;
    bool coalesce;
    std::size_t writes_per_batch;  // frames written for each batch of 20
  };
  const Case cases[] = {
      {"IPv4 merged", 4, {true, true}, true, 1},
      {"IPv6 merged", 6, {true, true}, true, 1},
      {"IPv4 with the header, not merged", 4, {true, true}, false, 20},
      {"IPv6 plain device", 6, {false, false}, false, 20},
      {"IPv4, no merging without TCP offload", 4, {false, true}, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunDevice tun = configured(open_tun_with_offloads(kMtu, c.request));
    ASSERT_TRUE(tun.fd);
    // A port of its own for each connection: the one before may still
    // linger, closing, on the same addresses.
    static std::uint16_t next_far_port = 45000;
    const std::uint16_t server_port = 7001;
    const std::uint16_t far_port = next_far_port++;
    UniqueFd listener(socket(c.version == 4 ? AF_INET : AF_INET6, SOCK_STREAM, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const SocketAddress here = socket_address(c.version, local_address(c.version), server_port);
    ASSERT_EQ(bind(listener.get(), here.sockaddr_ptr(), here.length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener.get(), 4), 0);

    PacketShape syn = from_far_end(c.version, far_port, server_port);
    syn.sequence = 1'000'000;
    syn.ack = 0;
    syn.flags = kSyn;
    syn.options = {2, 4, 0x05, 0x78};  // MSS 1400
    write_packet(tun, test::build_packet(syn));
    std::optional<std::vector<std::uint8_t>> syn_ack = next_packet(tun, [&](const auto& p) {
      return is_tcp_from(p, server_port) && (test::tcp_flags(p) & kSyn);
    });
    ASSERT_TRUE(syn_ack);
    const std::uint32_t server_next = test::tcp_sequence(*syn_ack) + 1;
    PacketShape segment = from_far_end(c.version, far_port, server_port);
    segment.sequence = 1'000'001;
    segment.ack = server_next;
    segment.window = 65535;
    write_packet(tun, test::build_packet(segment));
    UniqueFd connection(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(connection);

    constexpr std::size_t kSegment = 1000, kBatch = 20, kBatches = 3;
    const std::vector<std::uint8_t> data = test::pattern(kSegment * kBatch * kBatches);
    offload::TunWriter writer(tun, c.coalesce);
    EXPECT_EQ(writer.coalescing(), c.coalesce && tun.offloads.tcp);
    for (std::size_t b = 0; b < kBatches; ++b) {
      std::vector<std::vector<std::uint8_t>> buffers;
      std::vector<offload::TunFrame> frames;
      for (std::size_t i = 0; i < kBatch; ++i) {
        const std::size_t offset = (b * kBatch + i) * kSegment;
        segment.sequence = 1'000'001 + static_cast<std::uint32_t>(offset);
        segment.payload.assign(data.begin() + offset, data.begin() + offset + kSegment);
        segment.flags = i + 1 == kBatch ? kAck | kPsh : kAck;
        const std::vector<std::uint8_t> packet = test::build_packet(segment);
        buffers.push_back(packet);  // no room behind the packet: merging moves nothing
      }
      for (std::size_t i = 0; i < kBatch; ++i) {
        frames.push_back({buffers[i], test::build_packet(segment).size()});
      }
      EXPECT_EQ(writer.write(frames), c.writes_per_batch);
    }
    EXPECT_EQ(read_all(connection.get(), data.size()), data);
    const std::uint32_t last = 1'000'001 + static_cast<std::uint32_t>(data.size());
    EXPECT_TRUE(next_packet(tun, [&](const auto& p) {
      return is_tcp_from(p, server_port) && ack_of(p) == last;
    })) << "no acknowledgement of the whole stream";
  }
}

// ---------------------------------------------------------------- USO

// UDP super-packets from a sender using UDP_SEGMENT reach the device whole
// when it has UDP offload, and are cut back into the sender's datagrams.
TEST(OffloadTunSys, UdpSuperPacketsCutIntoTheSendersDatagrams) {
  const DeviceCase cases[] = {
      {"IPv4 with USO", 4, {true, true}, true},
      {"IPv6 with USO", 6, {true, true}, true},
      {"IPv4 with TCP offload only", 4, {true, false}, false},
      {"IPv6 plain device", 6, {false, false}, false},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TunDevice tun = configured(open_tun_with_offloads(kMtu, c.request));
    ASSERT_TRUE(tun.fd);
    UniqueFd udp(socket(c.version == 4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0));
    const SocketAddress to = socket_address(c.version, far_address(c.version), 9001);
    // 7 datagrams of 1200 bytes and a short one, in one send.
    const std::vector<std::uint8_t> data = test::pattern(7 * 1200 + 345);
    std::vector<iovec> datagrams;
    for (std::size_t at = 0; at < data.size(); at += 1200) {
      datagrams.push_back({const_cast<std::uint8_t*>(data.data()) + at,
                           std::min<std::size_t>(1200, data.size() - at)});
    }
    offload::UdpSender sender{.segmentation = offload::probe_udp_segmentation(udp.get())};
    ASSERT_TRUE(sender.segmentation);
    ASSERT_EQ(offload::send_segmented(udp.get(), datagrams, {&to, 1}, sender), datagrams.size());
    EXPECT_EQ(sender.segmented_sends, 1u);

    std::vector<std::vector<std::uint8_t>> got;
    bool saw_super_packet = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < datagrams.size() && Clock::now() < deadline) {
      std::optional<std::vector<std::uint8_t>> frame = read_frame(tun, 200);
      if (!frame) continue;
      ReadPackets r = packets_of(tun, std::move(*frame));
      if (r.gso == GsoType::UdpL4 && r.packets.size() > 1) saw_super_packet = true;
      for (auto& p : r.packets) {
        if (test::transport_protocol(p) != 17 || port_at(p, 2) != 9001) continue;
        EXPECT_LE(p.size(), kMtu);
        if (c.version == 4) {
          EXPECT_TRUE(test::ipv4_header_checksum_ok(p));
        }
        EXPECT_TRUE(test::transport_checksum_ok(p));
        got.push_back(test::payload_of(p));
      }
    }
    ASSERT_EQ(got.size(), datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto* start = static_cast<const std::uint8_t*>(datagrams[i].iov_base);
      EXPECT_EQ(got[i], std::vector<std::uint8_t>(start, start + datagrams[i].iov_len)) << i;
    }
    EXPECT_EQ(saw_super_packet, c.expect_super_packets);
  }
}

// ---------------------------------------------------------------- UDP sockets

// Datagrams between two UDP sockets on loopback arrive complete and in order
// whichever of UDP_SEGMENT and UDP_GRO is in use, and a socket on which the
// kernel refuses segmentation at send time (no UDP checksums) still delivers
// everything, datagram by datagram.
TEST(OffloadUdpSys, DatagramsArriveWithAndWithoutSegmentationAndCoalescing) {
  ASSERT_TRUE(test::shell("ip link set lo up"));
  struct Case {
    const char* name;
    bool segmentation;
    bool coalescing;
    bool refuse_segmentation;
  };
  const Case cases[] = {
      {"GSO and GRO", true, true, false},
      {"GSO only", true, false, false},
      {"GRO only", false, true, false},
      {"neither", false, false, false},
      {"GSO refused when sending", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd receiver(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    SocketAddress at = SocketAddress::ipv4({127, 0, 0, 1}, 0);
    ASSERT_EQ(bind(receiver.get(), at.sockaddr_ptr(), at.length), 0);
    at.length = sizeof at.storage;
    getsockname(receiver.get(), at.sockaddr_ptr(), &at.length);
    if (c.coalescing) {
      ASSERT_TRUE(offload::enable_udp_gro(receiver.get()));
    }
    const int buffer_size = 4 << 20;
    setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);

    UniqueFd sender_socket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    offload::UdpSender sender;
    if (c.segmentation) {
      sender.segmentation = offload::probe_udp_segmentation(sender_socket.get());
      ASSERT_TRUE(sender.segmentation);
    }
    if (c.refuse_segmentation) {
      const int on = 1;
      ASSERT_EQ(setsockopt(sender_socket.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }

    // 150 datagrams: runs of equal sizes broken by shorter and longer ones.
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < 150; ++i) {
      const std::size_t size = i % 37 == 36 ? 300 : (i < 75 ? 1452 : 1200);
      sent.push_back(test::pattern(size, i * 1000));
    }
    std::vector<iovec> datagrams;
    for (auto& d : sent) datagrams.push_back({d.data(), d.size()});
    EXPECT_EQ(offload::send_segmented(sender_socket.get(), datagrams, {&at, 1}, sender), sent.size());
    if (c.segmentation && !c.refuse_segmentation) {
      EXPECT_GT(sender.segmented_sends, 0u);
      EXPECT_TRUE(sender.segmentation);
    }
    if (c.refuse_segmentation) {
      EXPECT_FALSE(sender.segmentation);
    }

    std::vector<std::uint8_t> buffer(65535);
    std::vector<std::vector<std::uint8_t>> got;
    bool saw_coalesced = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < sent.size() && Clock::now() < deadline) {
      pollfd p{receiver.get(), POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      const offload::Received r = offload::receive_segmented(receiver.get(), buffer);
      if (r.count() > 1) saw_coalesced = true;
      for (std::size_t i = 0; i < r.count(); ++i) {
        const auto d = r.datagram(buffer, i);
        got.emplace_back(d.begin(), d.end());
      }
    }
    EXPECT_EQ(got, sent);
    // Only a GSO send can reach a GRO socket still in one piece.
    EXPECT_EQ(saw_coalesced, c.segmentation && c.coalescing && !c.refuse_segmentation);
  }
}

// A run to a destination the socket cannot reach is refused as a whole, each
// of its datagrams reported, and segmentation stays on for the others.
TEST(OffloadUdpSys, AnUnusableDestinationLeavesSegmentationOn) {
  ASSERT_TRUE(test::shell("ip link set lo up"));
  UniqueFd receiver(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  SocketAddress good = SocketAddress::ipv4({127, 0, 0, 1}, 0);
  ASSERT_EQ(bind(receiver.get(), good.sockaddr_ptr(), good.length), 0);
  good.length = sizeof good.storage;
  getsockname(receiver.get(), good.sockaddr_ptr(), &good.length);
  const SocketAddress v6 = SocketAddress::ipv6(test::v6(9), 9);  // not for an IPv4 socket
  UniqueFd sender_socket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  offload::UdpSender sender{.segmentation = true};
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < 8; ++i) sent.push_back(test::pattern(900, i));
  std::vector<iovec> datagrams;
  for (auto& d : sent) datagrams.push_back({d.data(), d.size()});
  const std::vector<SocketAddress> destinations = {v6, v6, v6, v6, good, good, good, good};
  std::array<bool, 8> refused{};
  EXPECT_EQ(offload::send_segmented(sender_socket.get(), datagrams, destinations, sender, refused),
            4u);
  EXPECT_EQ(refused, (std::array<bool, 8>{true, true, true, true, false, false, false, false}));
  EXPECT_TRUE(sender.segmentation);
  EXPECT_EQ(sender.segmented_sends, 1u);
  std::vector<std::uint8_t> buffer(65535);
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got < 4 && Clock::now() < deadline) {
    pollfd p{receiver.get(), POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    const offload::Received r = offload::receive_segmented(receiver.get(), buffer);
    for (std::size_t i = 0; i < r.count(); ++i, ++got) {
      const auto d = r.datagram(buffer, i);
      EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), sent[4 + got]);
    }
  }
  EXPECT_EQ(got, 4u);
}

// Runs to several destinations: each run goes to its own, none spills over.
TEST(OffloadUdpSys, RunsBreakWhereTheDestinationChanges) {
  ASSERT_TRUE(test::shell("ip link set lo up"));
  UniqueFd receivers[2];
  SocketAddress addresses[2];
  for (int r = 0; r < 2; ++r) {
    receivers[r] = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    addresses[r] = SocketAddress::ipv4({127, 0, 0, 1}, 0);
    ASSERT_EQ(bind(receivers[r].get(), addresses[r].sockaddr_ptr(), addresses[r].length), 0);
    addresses[r].length = sizeof addresses[r].storage;
    getsockname(receivers[r].get(), addresses[r].sockaddr_ptr(), &addresses[r].length);
    ASSERT_TRUE(offload::enable_udp_gro(receivers[r].get()));
  }
  UniqueFd sender_socket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  offload::UdpSender sender{.segmentation = true};
  // 0..9 to the first, 10..24 to the second, 25..29 to the first: all 1000 bytes.
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<iovec> datagrams;
  std::vector<SocketAddress> destinations;
  std::vector<std::vector<std::uint8_t>> expected[2];
  for (std::size_t i = 0; i < 30; ++i) sent.push_back(test::pattern(1000, i * 1000));
  for (std::size_t i = 0; i < 30; ++i) {
    const int r = (i >= 10 && i < 25) ? 1 : 0;
    datagrams.push_back({sent[i].data(), sent[i].size()});
    destinations.push_back(addresses[r]);
    expected[r].push_back(sent[i]);
  }
  EXPECT_EQ(offload::send_segmented(sender_socket.get(), datagrams, destinations, sender), 30u);
  EXPECT_EQ(sender.segmented_sends, 3u);
  std::vector<std::uint8_t> buffer(65535);
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    std::vector<std::vector<std::uint8_t>> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < expected[r].size() && Clock::now() < deadline) {
      pollfd p{receivers[r].get(), POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      const offload::Received received = offload::receive_segmented(receivers[r].get(), buffer);
      for (std::size_t i = 0; i < received.count(); ++i) {
        const auto d = received.datagram(buffer, i);
        got.emplace_back(d.begin(), d.end());
      }
    }
    EXPECT_EQ(got, expected[r]);
  }
}

}  // namespace
}  // namespace ostrel
