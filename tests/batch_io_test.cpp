// Batched packet I/O on loopback sockets and a datagram socket pair standing
// in for the TUN interface: batches fill up to their capacity or storage and
// no further, sources and destinations go with every datagram, and a refused
// datagram is reported and skipped without losing the rest.
#include "tunnel/batch_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "tun/tun.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

SocketAddress bound_address(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  getsockname(fd, a.sockaddr_ptr(), &a.length);
  return SocketAddress::ipv4({127, 0, 0, 1}, a.port());
}

UniqueFd loopback_socket() {
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const SocketAddress any = SocketAddress::ipv4({127, 0, 0, 1}, 0);
  bind(s.get(), any.sockaddr_ptr(), any.length);
  return s;
}

Bytes numbered(std::size_t i, std::size_t length) {
  Bytes d(length, static_cast<std::uint8_t>(i));
  d[0] = static_cast<std::uint8_t>(i >> 8);
  return d;
}

TEST(BatchIo, DatagramsInBatchesWithTheirSources) {
  UniqueFd receiver = loopback_socket(), a = loopback_socket(), b = loopback_socket();
  const SocketAddress to = bound_address(receiver.get());
  constexpr std::size_t kSent = kBatchSize + 36;
  for (std::size_t i = 0; i < kSent; ++i) {
    const Bytes d = numbered(i, 1 + i * 13);
    sendto((i % 2 ? b : a).get(), d.data(), d.size(), 0, to.sockaddr_ptr(), to.length);
  }
  PacketBatch batch(kBatchSize, kBatchSize * kReceiveRoom);
  std::size_t seen = 0;
  for (const std::size_t expected : {kBatchSize, kSent - kBatchSize, std::size_t{0}}) {
    EXPECT_EQ(receive_datagrams(receiver.get(), batch), expected);
    ASSERT_EQ(batch.size(), expected);
    for (std::size_t i = 0; i < batch.size(); ++i, ++seen) {
      EXPECT_EQ(Bytes(batch.packet(i).begin(), batch.packet(i).end()), numbered(seen, 1 + seen * 13));
      EXPECT_EQ(batch.address(i), bound_address((seen % 2 ? b : a).get()));
    }
    batch.clear();
  }
  // A full batch takes nothing more.
  const Bytes d = numbered(1, 10);
  for (std::size_t i = 0; i <= kBatchSize; ++i)
    sendto(a.get(), d.data(), d.size(), 0, to.sockaddr_ptr(), to.length);
  EXPECT_EQ(receive_datagrams(receiver.get(), batch), kBatchSize);
  EXPECT_EQ(receive_datagrams(receiver.get(), batch), 0u);
  EXPECT_TRUE(batch.full());
  batch.clear();
  EXPECT_EQ(receive_datagrams(receiver.get(), batch), 1u);

  // Storage for three receives takes three, whatever the capacity.
  PacketBatch small(kBatchSize, 3 * kReceiveRoom + 100);
  for (std::size_t i = 0; i < 5; ++i)
    sendto(a.get(), d.data(), d.size(), 0, to.sockaddr_ptr(), to.length);
  EXPECT_EQ(receive_datagrams(receiver.get(), small), 3u);
  EXPECT_EQ(receive_datagrams(receiver.get(), small), 0u);
  EXPECT_FALSE(small.full());
  small.clear();
  EXPECT_EQ(receive_datagrams(receiver.get(), small), 2u);
}

// The tunnel socket takes the server endpoint's family: batches reach an
// IPv6 server, and its answers come back, as they do over IPv4.
TEST(BatchIo, TunnelSocketOfTheEndpointsFamilyCarriesBothWays) {
  struct Case {
    int family;
    SocketAddress server;  // bound on loopback; port filled in below
  } cases[] = {{AF_INET, SocketAddress::ipv4({127, 0, 0, 1}, 0)},
               {AF_INET6, SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.family);
    UniqueFd server(socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(server);
    ASSERT_EQ(bind(server.get(), c.server.sockaddr_ptr(), c.server.length), 0);
    c.server.length = sizeof c.server.storage;
    getsockname(server.get(), c.server.sockaddr_ptr(), &c.server.length);

    auto tunnel = open_udp_socket(0, c.family);
    ASSERT_TRUE(tunnel) << tunnel.error();
    PacketBatch out(4, 4 * 256);
    offload::UdpSender sender;
    const Bytes d = numbered(7, 100);
    std::copy(d.begin(), d.end(), out.room().begin());
    out.commit(d.size(), c.server);
    send_datagrams(tunnel->get(), out, sender);
    pollfd ready{server.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    PacketBatch in(4, 4 * kReceiveRoom);
    ASSERT_EQ(receive_datagrams(server.get(), in), 1u);
    EXPECT_EQ(Bytes(in.packet(0).begin(), in.packet(0).end()), d);
    // The answer goes back to where the datagram came from.
    const SocketAddress client = in.address(0);
    ASSERT_EQ(sendto(server.get(), d.data(), d.size(), 0, client.sockaddr_ptr(), client.length),
              static_cast<long>(d.size()));
    pollfd back{tunnel->get(), POLLIN, 0};
    ASSERT_EQ(poll(&back, 1, 5000), 1);
    in.clear();
    EXPECT_EQ(receive_datagrams(tunnel->get(), in), 1u);
  }
}

TEST(BatchIo, PacketsArePackedAndStorageBoundsTheBatch) {
  // Room for four aligned packets, capacity for eight.
  PacketBatch batch(8, 4 * kPacketAlignment);
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(batch.fits(kPacketAlignment)) << i;
      const Bytes p = numbered(i, 1 + i * 20);
      std::copy(p.begin(), p.end(), batch.room().begin());
      batch.commit(p.size());
    }
    EXPECT_FALSE(batch.fits(1));
    EXPECT_FALSE(batch.full());
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Bytes(batch.packet(i).begin(), batch.packet(i).end()), numbered(i, 1 + i * 20)) << i;
    }
    batch.clear();
  }
  // A packet longer than the alignment takes the room of two.
  const Bytes long_one = numbered(9, kPacketAlignment + 1);
  std::copy(long_one.begin(), long_one.end(), batch.room().begin());
  batch.commit(long_one.size());
  EXPECT_TRUE(batch.fits(2 * kPacketAlignment));
  EXPECT_FALSE(batch.fits(2 * kPacketAlignment + 1));
}

TEST(BatchIo, SendsGoToEachDestinationAndRefusedOnesAreReported) {
  // The same with and without UDP segmentation (the sizes differ, so there
  // are no runs to segment, but every message takes the other path).
  for (const bool segmentation : {false, true}) {
    SCOPED_TRACE(segmentation);
    UniqueFd sender = loopback_socket(), x = loopback_socket(), y = loopback_socket();
    PacketBatch batch(8, 8 * 256);
    const SocketAddress v6 = SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
    const std::vector<SocketAddress> destinations = {
        bound_address(x.get()), v6, bound_address(y.get()), v6, v6, bound_address(x.get())};
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      const Bytes d = numbered(i, 20 + i);
      std::copy(d.begin(), d.end(), batch.room().begin());
      batch.commit(d.size(), destinations[i]);
    }
    std::array<bool, 8> refused{};
    offload::UdpSender udp{.segmentation = segmentation};
    send_datagrams(sender.get(), batch, udp, refused);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(refused, (std::array<bool, 8>{false, true, false, true, true, false, false, false}));
    Bytes buffer(100);
    for (const auto& [fd, expected] :
         {std::pair{x.get(), 0}, std::pair{x.get(), 5}, std::pair{y.get(), 2}}) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 1000), 1);
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), numbered(expected, 20 + expected));
    }
  }
}

TEST(BatchIo, TunPacketsInBatchesBothWays) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // A plain device (no virtio header) over one end of the pair.
  TunDevice tun{"pair", UniqueFd(pair[0]), {}};
  UniqueFd app(pair[1]);
  offload::TunReader reader(tun);
  offload::TunWriter writer(tun);
  // Packets of up to 128 bytes (the device's MTU here); one longer one
  // among them, which only a device whose MTU was raised behind the
  // reader's back hands over, is dropped without losing the rest.
  constexpr std::size_t kLargest = 128;
  for (std::size_t i = 0; i < kBatchSize + 3; ++i) {
    if (i == 5) {
      const Bytes too_long = numbered(999, kLargest + 1);
      send(app.get(), too_long.data(), too_long.size(), 0);
    }
    const Bytes p = numbered(i, 40 + i);
    send(app.get(), p.data(), p.size(), 0);
  }
  PacketBatch batch(kBatchSize, kBatchSize * kLargest);
  EXPECT_EQ(read_tun_batch(reader, batch, kLargest), kBatchSize);
  EXPECT_EQ(read_tun_batch(reader, batch, kLargest), 0u) << "a full batch read more";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(Bytes(batch.packet(i).begin(), batch.packet(i).end()), numbered(i, 40 + i));
  }
  write_tun_batch(writer, batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(read_tun_batch(reader, batch, kLargest), 3u);
  Bytes buffer(200);
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    const ssize_t n = recv(app.get(), buffer.data(), buffer.size(), 0);
    ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), numbered(i, 40 + i));
  }
}

}  // namespace
}  // namespace ostrel
