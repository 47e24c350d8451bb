// Mesh mode's port with no listen port given: the tunnel socket takes a port
// the kernel chooses whose successor is free, and the mesh socket that
// successor. The kernel's range is narrowed (in this test's own network
// namespace) so that its choices are few and some are known to be bad.
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/mesh.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {
namespace {

void set_port_range(const std::string& range) {
  std::ofstream file("/proc/sys/net/ipv4/ip_local_port_range");
  file << range << "\n";
  file.close();
  ASSERT_TRUE(file.good()) << "cannot set the port range " << range;
}

TEST(MeshPorts, TheTunnelPortsSuccessorIsFree) {
  struct Case {
    std::string what;
    std::string range;
    std::vector<std::uint16_t> taken;  // busy before the pair is opened
    int family;
    // The tunnel ports the pair may end with; empty: none (no mesh socket).
    std::vector<std::uint16_t> allowed;
  } cases[] = {
      {"a successor taken: the kernel's other choices", "40000 40003", {40001}, AF_INET, {40002, 40003}},
      {"an IPv6 tunnel socket, the mesh socket IPv4's", "40100 40103", {40101}, AF_INET6, {40102, 40103}},
      {"65535 has no successor", "65534 65535", {}, AF_INET, {65534}},
      {"every successor taken: no mesh socket", "40200 40203", {40201, 40203, 40204}, AF_INET, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_port_range(c.range);
    std::vector<UniqueFd> busy;
    for (const std::uint16_t port : c.taken) {
      auto socket = open_udp_socket(port);
      ASSERT_TRUE(socket) << socket.error();
      busy.push_back(std::move(*socket));
    }
    for (int round = 0; round < 8; ++round) {
      auto pair = open_paired_sockets(c.family, 16);
      ASSERT_TRUE(pair) << pair.error();
      const auto tunnel = bound_port(pair->tunnel.get());
      ASSERT_TRUE(tunnel);
      if (c.allowed.empty()) {
        EXPECT_FALSE(pair->mesh);
        continue;
      }
      ASSERT_TRUE(pair->mesh);
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), *tunnel), c.allowed.end()) << *tunnel;
      EXPECT_EQ(bound_port(pair->mesh.get()), static_cast<std::uint16_t>(*tunnel + 1));
    }
  }
  set_port_range("32768 60999");
}

}  // namespace
}  // namespace ostrel
