// The TUN interface, created for real inside the test's own namespaces.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

// What the kernel reports for an interface, read back through the same
// ioctls the module writes with.
struct InterfaceView {
  int mtu = -1;
  std::string address;
  std::string netmask;
  short flags = 0;
};

std::string ipv4_of(const sockaddr& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  return text;
}

InterfaceView view_of(const std::string& name) {
  InterfaceView view;
  UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(s.get(), SIOCGIFMTU, &r) == 0) view.mtu = r.ifr_mtu;
  if (ioctl(s.get(), SIOCGIFADDR, &r) == 0) view.address = ipv4_of(r.ifr_addr);
  if (ioctl(s.get(), SIOCGIFNETMASK, &r) == 0) view.netmask = ipv4_of(r.ifr_netmask);
  if (ioctl(s.get(), SIOCGIFFLAGS, &r) == 0) view.flags = r.ifr_flags;
  return view;
}

bool interface_exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

TEST(TunSys, InterfaceAppearsConfiguredAndNonBlocking) {
  Result<TunDevice> tun = open_tun(1380);
  ASSERT_TRUE(tun) << tun.error();
  EXPECT_TRUE(tun->name.starts_with("tun")) << tun->name;
  set_ipv4_address(tun->name, {10, 9, 0, 5}, 24);
  // Nothing queued (the interface is still down): the read comes back at
  // once instead of waiting.
  EXPECT_TRUE(fcntl(tun->fd.get(), F_GETFL) & O_NONBLOCK);
  char buffer[2048];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(read(tun->fd.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));

  bring_interface_up(tun->name);

  const InterfaceView view = view_of(tun->name);
  EXPECT_EQ(view.mtu, 1380);
  EXPECT_EQ(view.address, "10.9.0.5");
  EXPECT_EQ(view.netmask, "255.255.255.0");
  EXPECT_TRUE(view.flags & IFF_UP);
  EXPECT_TRUE(view.flags & IFF_RUNNING);

  // A datagram to an address of the tunnel's subnet comes out of the device
  // as a bare IPv4 packet (no packet-information header in front).
  UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.9.0.77", &to.sin_addr);
  ASSERT_EQ(sendto(udp.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  // The kernel's own IPv6 chatter on a fresh interface is skipped.
  ssize_t n = -1;
  for (int i = 0; i < 200; ++i) {
    n = read(tun->fd.get(), buffer, sizeof buffer);
    if (n > 0 && static_cast<unsigned char>(buffer[0]) >> 4 == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(n, 20 + 8 + 4);
  EXPECT_EQ(static_cast<unsigned char>(buffer[0]) >> 4, 4);
  EXPECT_EQ(std::memcmp(buffer + 16, &to.sin_addr, 4), 0);
}

TEST(TunSys, NetmaskFollowsThePrefixLength) {
  struct Case {
    std::uint8_t prefix_len;
    const char* netmask;
  };
  const Case cases[] = {{0, "0.0.0.0"},         {1, "128.0.0.0"},        {8, "255.0.0.0"},
                        {24, "255.255.255.0"},  {31, "255.255.255.254"}, {32, "255.255.255.255"},
                        {40, "255.255.255.255"}};
  Result<TunDevice> tun = open_tun(1420);
  ASSERT_TRUE(tun) << tun.error();
  for (const Case& c : cases) {
    set_ipv4_address(tun->name, {10, 9, 1, 1}, c.prefix_len);
    EXPECT_EQ(view_of(tun->name).netmask, c.netmask) << "/" << int(c.prefix_len);
  }
}

TEST(TunSys, EachOpenGetsItsOwnInterfaceAndClosingRemovesIt) {
  Result<TunDevice> first = open_tun(1420);
  Result<TunDevice> second = open_tun(1420);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->name, second->name);
  const std::string name = first->name;

  // Moving hands the one descriptor over; it is closed once, by its last owner.
  TunDevice moved = std::move(*first);
  EXPECT_EQ(first->fd.get(), -1);
  EXPECT_TRUE(interface_exists(name));
  { TunDevice gone = std::move(moved); }
  EXPECT_FALSE(interface_exists(name));
  EXPECT_TRUE(interface_exists(second->name));
}

TEST(TunSys, RefusedMtuStillGivesAWorkingDevice) {
  Result<TunDevice> tun = open_tun(0);
  ASSERT_TRUE(tun) << tun.error();
  set_ipv4_address(tun->name, {10, 9, 2, 1}, 30);
  bring_interface_up(tun->name);
  const InterfaceView view = view_of(tun->name);
  EXPECT_EQ(view.mtu, 1500);  // the driver's default
  EXPECT_EQ(view.address, "10.9.2.1");
  EXPECT_TRUE(view.flags & IFF_UP);
}

TEST(TunSys, ConfiguringAMissingInterfaceIsSilent) {
  set_ipv4_address("tun-missing", {10, 9, 3, 1}, 24);
  bring_interface_up("tun-missing");
  EXPECT_FALSE(interface_exists("tun-missing"));
}

// The driver's device replaced, in this test's private mount namespace only.
TEST(TunSys, ErrorTexts) {
  test::TempDir dir;
  ASSERT_EQ(mount(dir.path().c_str(), "/dev/net", nullptr, MS_BIND, nullptr), 0);
  Result<TunDevice> missing = open_tun(1420);
  umount("/dev/net");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to open /dev/net/tun: No such file or directory (os error 2)");

  ASSERT_EQ(mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr), 0);
  Result<TunDevice> not_tun = open_tun(1420);
  umount("/dev/net/tun");
  ASSERT_FALSE(not_tun);
  EXPECT_EQ(not_tun.error(), "TUNSETIFF failed: Inappropriate ioctl for device (os error 25)");

  EXPECT_TRUE(open_tun(1420));
}

}  // namespace
}  // namespace ostrel
