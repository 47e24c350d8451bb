// Test main for programs that change network or /etc state. Before any test
// runs, the process moves into a new network namespace (only a loopback
// interface, brought up here) and a new mount namespace with private
// propagation and a /run of its own, so routes, rules, interfaces, bind
// mounts and runtime files made by the tests never reach this machine, and
// all of them vanish when the process ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare(CLONE_NEWNET | CLONE_NEWNS) (these tests need root)");
    return 1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    return 1;
  }
  // A /run of its own: what the tests' programs keep there (ostrel's status
  // sockets in /run/ostrel, wireguard-go's in /run/wireguard) never reaches
  // this machine's.
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("mount a private /run");
    return 1;
  }
  // `ip netns` keeps its namespaces under /run/netns; a fresh tmpfs there makes
  // the names private to this process as well.
  mkdir("/run/netns", 0755);
  mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755");
  bring_loopback_up();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
