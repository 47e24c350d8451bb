// The program's first errors say what to fix: a start without the right to
// change the network is refused before the control server hears of it, a
// join refused with an HTTP status names the status and the server's words,
// and an unknown option is named. Everything runs in this test's private
// network and mount namespaces (with an empty /var/lib), against servers on
// its own loopback.
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "loopback_server.hpp"
#include "sys_helpers.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Ran {
  std::optional<int> status;
  std::string output;
};

Ran run(const std::vector<std::string>& argv) {
  auto started = testnet::Process::start(argv);
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  Ran ran{(*started)->wait(30s), ""};
  (*started)->wait_for_output_end(5s);
  ran.output = (*started)->output();
  return ran;
}

std::string tun_devices() {
  return testnet::run({"ip", "-o", "link", "show", "type", "tun"}).output;
}

class FirstErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Crash records are looked for in /var/lib/ostrel: this test's own.
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << last_os_error_text();
  }
  void TearDown() override { ::umount("/var/lib"); }
};

// A listener that never accepts: a connection attempt would wait in its
// queue, so an empty queue afterwards means no byte was sent.
struct QuietListener {
  QuietListener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0)
        << last_os_error_text();
    EXPECT_EQ(::listen(fd.get(), 16), 0) << last_os_error_text();
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  bool was_reached() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST_F(FirstErrors, WithoutNetworkAdminTheJoinIsNeverTried) {
  // The system bus is the test's own /run's, where none runs: the program
  // finds no service (tests/service_sys_test.cpp has one).
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A copy of the program that user nobody may run (the build folder may lie
  // under a folder only root may enter).
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0) << last_os_error_text();
  const std::string program = dir.file("ostrel");
  std::filesystem::copy_file(OSTREL_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0) << last_os_error_text();

  const struct Case {
    const char* what;
    std::vector<std::string> as;
  } cases[] = {
      {"user nobody, no capabilities",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"}},
      // The capability counts, not the user id.
      {"root without CAP_NET_ADMIN",
       {"setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"}},
  };
  const std::string before = tun_devices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuietListener control;
    std::vector<std::string> argv = c.as;
    argv.insert(argv.end(), {program, "-s", "127.0.0.1", "--control-port",
                             std::to_string(control.port), "-t", "tok", "-n", "x"});
    const Ran ran = run(argv);
    EXPECT_EQ(ran.status, std::optional<int>(1)) << ran.output;
    // No system bus here (the test's own /run), so no service either.
    EXPECT_EQ(ran.output,
              "[ostrel] ostrel must run as root (or with CAP_NET_ADMIN) to create its network "
              "interface and routes\n"
              "[ostrel] or start the ostrel service (systemctl start ostrel.service) and run this "
              "as a user it allows: members of the group ostrel, or users polkit allows "
              "org.ostrel.connect\n");
    EXPECT_FALSE(control.was_reached()) << "the control server heard of the client";
    EXPECT_EQ(tun_devices(), before);
  }

  // The same program with the capability goes on to the join.
  QuietListener control;
  const Ran ran = run({"timeout", "-s", "INT", "2", program, "-s", "127.0.0.1", "--control-port",
                       std::to_string(control.port), "-t", "tok", "-n", "x"});
  EXPECT_TRUE(control.was_reached()) << ran.output;
}

TEST_F(FirstErrors, AnHttpRefusalNamesItsStatusAndTheServersWords) {
  testing::LoopbackServer server(
      testing::replying("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n"
                        "{\"error\":\"invalid token\"}"));
  const std::string before = tun_devices();
  const Ran ran = run({OSTREL_BINARY, "-s", "127.0.0.1", "--control-port",
                       std::to_string(server.port()), "-t", "wrong", "-n", "x"});
  EXPECT_EQ(ran.status, std::optional<int>(1)) << ran.output;
  const std::regex expected(
      "\\[ostrel\\] joining server 127\\.0\\.0\\.1\\.\\.\\.\n"
      "\\[ostrel\\] public key: [A-Za-z0-9+/]{43}=\n"
      "\\[ostrel\\] the control server answered the join with HTTP 401 Unauthorized: invalid "
      "token; "
      "check the token\n"
      "\\[ostrel\\] join failed: missing field `address` at line 1 column 25 \xe2\x80\x94 "
      "\\{\"error\":\"invalid token\"\\}\n");
  EXPECT_TRUE(std::regex_match(ran.output, expected)) << ran.output;
  EXPECT_EQ(tun_devices(), before);
}

TEST_F(FirstErrors, AnUnknownOptionIsNamed) {
  testing::RefusingPort refusing;
  const Ran ran = run({OSTREL_BINARY, "--verbose", "-s", "127.0.0.1", "--control-port",
                       std::to_string(refusing.port), "-t", "tok"});
  EXPECT_EQ(ran.status, std::optional<int>(1)) << ran.output;
  const std::regex expected(
      "Warning: unknown option --verbose, ignored \\(ostrel --help lists the options\\)\n"
      "\\[ostrel\\] joining server 127\\.0\\.0\\.1\\.\\.\\.\n"
      "\\[ostrel\\] public key: [A-Za-z0-9+/]{43}=\n"
      "\\[ostrel\\] connect 127\\.0\\.0\\.1:" +
      std::to_string(refusing.port) + ": Connection refused \\(os error 111\\)\n");
  EXPECT_TRUE(std::regex_match(ran.output, expected)) << ran.output;
}

}  // namespace
}  // namespace ostrel
