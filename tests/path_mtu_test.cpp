// The path MTU search without sockets: a simulated path that carries packets
// up to some size (both ways) answers the probes; the search must end at the
// largest size on a step of 16 that fits, in few probes, and say nothing
// when not even the floor comes back. The probe packets themselves: an echo
// request of the exact size with valid checksums, and the matching of its
// reply.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "offload/checksum.hpp"
#include "tunnel/path_mtu.hpp"

namespace ostrel {
namespace {

TEST(PathMtuSearch, FindsTheLargestSizeThePathCarries) {
  struct Case {
    std::string what;
    PathMtuBounds bounds;
    std::uint32_t carried;  // the largest inner packet the path carries
    std::optional<std::uint32_t> result;
    int most_probes;  // probes (not tries) at most
  } cases[] = {
      {"a clean path: the ceiling at once", {576, 1420}, 1420, 1420, 1},
      {"a 1280-byte IPv4 path: 1280 - 60 down to a step", {576, 1420}, 1220, 1216, 8},
      {"a 1280-byte IPv6 path: 1280 - 80", {576, 1420}, 1200, 1200, 8},
      {"PPPoE: 1492 - 60", {576, 1420}, 1432 - 60, 1360, 8},
      {"just under the ceiling", {576, 1420}, 1419, 1408, 9},
      {"exactly the floor", {576, 1420}, 576, 576, 9},
      {"less than the floor: nothing", {1280, 1420}, 1216, std::nullopt, 2},
      {"no answer at all: nothing", {576, 1420}, 0, std::nullopt, 2},
      {"a configured MTU under the floor", {1280, 1000}, 1500, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathMtuSearch search(c.bounds);
    int probes = 0;
    while (const auto size = search.next()) {
      ASSERT_LE(*size, c.bounds.ceiling);
      ASSERT_LT(++probes, 20);
      search.answer(*size, *size <= c.carried);
    }
    EXPECT_EQ(search.result(), c.result);
    EXPECT_LE(probes, c.most_probes);
    EXPECT_TRUE(search.done());
  }
}

TEST(PathMtuProbePackets, EchoRequestAndItsReply) {
  const std::uint32_t own = 0x0a4d0002;     // 10.77.0.2
  const std::uint32_t server = 0x0a4d0001;  // 10.77.0.1
  for (const std::uint32_t size : {28u, 576u, 1216u, 1420u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> packet = echo_request(size, own, server, 0x1234, 7);
    ASSERT_EQ(packet.size(), size);
    // Both checksums hold: the sum over each part folds to all ones.
    EXPECT_EQ(offload::checksum_fold(offload::checksum_add({packet.data(), 20})), 0xffff);
    EXPECT_EQ(offload::checksum_fold(offload::checksum_add({packet.data() + 20, size - 20})), 0xffff);
    EXPECT_EQ(packet[6] & 0x40, 0x40) << "don't fragment";
    EXPECT_FALSE(is_echo_reply(packet, server, 0x1234, 7, size)) << "a request is no reply";
    // The server's answer: type 0, the addresses swapped.
    std::vector<std::uint8_t> reply = packet;
    reply[20] = 0;
    std::copy(packet.begin() + 16, packet.begin() + 20, reply.begin() + 12);
    std::copy(packet.begin() + 12, packet.begin() + 16, reply.begin() + 16);
    EXPECT_TRUE(is_echo_reply(reply, server, 0x1234, 7, size));
    EXPECT_FALSE(is_echo_reply(reply, server, 0x1235, 7, size));
    EXPECT_FALSE(is_echo_reply(reply, server, 0x1234, 8, size));
    EXPECT_FALSE(is_echo_reply(reply, own, 0x1234, 7, size));
    EXPECT_FALSE(is_echo_reply(reply, server, 0x1234, 7, size + 16));
    EXPECT_FALSE(is_echo_reply({reply.data(), 27}, server, 0x1234, 7, size));
  }
}

TEST(PathMtuProbePackets, TheLineSaysWhy) {
  EXPECT_EQ(mtu_lowered_line(1360, 1420, false),
            "path MTU: interface MTU lowered from 1420 to 1360: larger packets do not reach the "
            "server and back");
  EXPECT_EQ(mtu_lowered_line(1216, 1420, true),
            "path MTU: interface MTU lowered from 1420 to 1216: larger packets do not reach the "
            "server and back; below 1280, the least IPv6 allows, the interface carries no IPv6");
}

}  // namespace
}  // namespace ostrel
