// Name resolution, with this process's own /etc/hosts: the test runs in a
// private network and mount namespace (isolated_main.cpp), and the files below
// are written into an overlay on /etc that exists only there. Lookups use the
// hosts file alone, so nothing is ever asked of a name server.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"
#include "base/os_error.hpp"
#include "control_setting.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using testing::LoopbackServer;
using testing::replying;

const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";

// For each test, an overlay on /etc (in this process's own mount namespace
// only) holds the files below, whether or not the machine has them; it is
// taken down after the test. A fixture that cannot be set up fails the test:
// without it the lookups would ask this machine's own resolver configuration.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-api-sys-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << last_os_error_text();
    layers_ = pattern;
    ASSERT_EQ(mount("tmpfs", layers_.c_str(), "tmpfs", 0, "mode=0755"), 0) << last_os_error_text();
    layers_mounted_ = true;
    ASSERT_EQ(mkdir((layers_ + "/upper").c_str(), 0755), 0) << last_os_error_text();
    ASSERT_EQ(mkdir((layers_ + "/work").c_str(), 0755), 0) << last_os_error_text();
    const std::string options =
        "lowerdir=/etc,upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, options.c_str()), 0)
        << "cannot put an overlay on /etc: " << last_os_error_text();
    etc_mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(write("/etc/hosts",
                                  "127.0.0.1 localhost\n"
                                  "::1 localhost\n"
                                  // .2 and .3 share as many leading bits with the
                                  // source address 127.0.0.1, so the resolver's
                                  // sorting keeps them in file order.
                                  "127.0.0.2 multi.ostrel.test\n"
                                  "127.0.0.3 multi.ostrel.test\n"
                                  "127.0.0.1 single.ostrel.test\n"
                                  "::1 six.ostrel.test\n"));
    ASSERT_NO_FATAL_FAILURE(write("/etc/nsswitch.conf", "hosts: files\n"));
    ASSERT_NO_FATAL_FAILURE(write("/etc/host.conf", "multi on\n"));
  }

  void TearDown() override {
    if (etc_mounted_) umount("/etc");
    if (layers_mounted_) umount(layers_.c_str());
    if (!layers_.empty()) rmdir(layers_.c_str());
  }

  static void write(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::trunc);
    file << content;
    file.close();
    ASSERT_TRUE(file.good()) << "cannot write " << path;
  }

  std::string layers_;
  bool layers_mounted_ = false;
  bool etc_mounted_ = false;
};

// Each address of a name is tried in turn: the first refuses, the second
// answers. When none answers, the error is the first address's.
TEST_F(Resolution, EachAddressOfANameIsTriedInTurn) {
  LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\nhere"), "127.0.0.3");
  const std::string port = std::to_string(server.port());

  const auto candidates = resolve_address_text("multi.ostrel.test:" + port);
  ASSERT_TRUE(candidates.has_value()) << candidates.error();
  ASSERT_EQ(candidates->size(), 2u);
  ASSERT_EQ((*candidates)[0].to_string(), "127.0.0.2:" + port);  // refuses
  ASSERT_EQ((*candidates)[1].to_string(), "127.0.0.3:" + port);  // answers

  const auto reply = http_exchange("multi.ostrel.test:" + port, request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\nhere");

  // A port where neither address listens.
  LoopbackServer other(replying("HTTP/1.1 200 OK\r\n\r\n"), "127.0.0.4");
  const std::string nobody = std::to_string(other.port());
  const auto refused = http_exchange("multi.ostrel.test:" + nobody, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "connect multi.ostrel.test:" + nobody + ": Connection refused (os error 111)");
}

TEST_F(Resolution, ResolverFailuresCarryItsMessage) {
  struct Case {
    std::string error;
    Result<std::string> outcome;
  };
  const std::string unknown = "failed to lookup address information: Name or service not known";
  const auto endpoint_text = [](const Result<SocketAddress>& r) {
    return r ? Result<std::string>(r->to_string()) : fail(r.error());
  };
  const Case cases[] = {
      {"resolve nowhere.ostrel.test:80: " + unknown, http_exchange("nowhere.ostrel.test:80", request)},
      {"resolve nowhere.ostrel.test:51820: " + unknown,
       endpoint_text(resolve_server_endpoint("nowhere.ostrel.test"))},
      {"resolve nowhere.ostrel.test:1: " + unknown,
       endpoint_text(resolve_server_endpoint("nowhere.ostrel.test:1"))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << *c.outcome;
    EXPECT_EQ(c.outcome.error(), c.error);
  }
  EXPECT_EQ(fetch_mesh_peers("nowhere.ostrel.test", 9190, "t"), std::vector<MeshPeer>{});
}

TEST_F(Resolution, ServerEndpointOfANameIsItsFirstAddressAtPort51820) {
  struct Case {
    const char* server;
    const char* endpoint;
  };
  const Case cases[] = {
      {"single.ostrel.test", "127.0.0.1:51820"},
      {"single.ostrel.test:4000", "127.0.0.1:51820"},
      {"multi.ostrel.test:+0", "127.0.0.2:51820"},
      {"six.ostrel.test", "[::1]:51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto endpoint = resolve_server_endpoint(c.server);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    EXPECT_EQ(endpoint->to_string(), c.endpoint);
  }
}

TEST_F(Resolution, ControlRequestsByNameAndOverIpv6) {
  LoopbackServer v4(
      replying("HTTP/1.1 200 OK\r\n\r\n{\"address\":\"10.0.0.2/24\",\"server_public_key\":\"k\"}"));
  const auto joined = join("single.ostrel.test", v4.port(), "t", "key", "n");
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_NE(v4.request().find("\r\nHost: single.ostrel.test:" + std::to_string(v4.port()) + "\r\n"),
            std::string::npos);

  LoopbackServer v6(replying("HTTP/1.1 200 OK\r\n\r\n{\"peers\":[{\"public_key\":\"A\"}]}"), "::1");
  const std::string port = std::to_string(v6.port());
  EXPECT_EQ(fetch_mesh_peers("[::1]:51820", v6.port(), "t").size(), 1u);
  EXPECT_NE(v6.request().find("\r\nHost: ::1:" + port + "\r\n"), std::string::npos);
  for (const std::string& address : {"[::1]:" + port, "six.ostrel.test:" + port}) {
    SCOPED_TRACE(address);
    const auto reply = http_exchange(address, request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
}

}  // namespace
}  // namespace ostrel
