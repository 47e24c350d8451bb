// The HTTP exchange against scripted servers on loopback, and the two address
// rules for literal server settings. The exchanges that must wait out a
// 10-second limit are in api_time_limits_test.cpp.
#include <cerrno>
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "base/os_error.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RefusingPort;
using testing::replying;
using testing::ServerScript;

const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

TEST(HttpExchange, ReturnsWhatArrivedUntilTheServerCloses) {
  struct Case {
    const char* name;
    ServerScript script;
    std::string request;
    std::string reply;
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const Case cases[] = {
      {"one piece", replying(header + "{}"), request, header + "{}"},
      {"pieces with pauses; length header ignored",
       replying(header).then(200ms, "{").then(300ms, "}").then(100ms, " and more"), request,
       header + "{} and more"},
      {"multibyte UTF-8", replying("HTTP/1.1 200 OK\r\n\r\n\xC3\xBC\xE2\x80\x94"), request,
       "HTTP/1.1 200 OK\r\n\r\n\xC3\xBC\xE2\x80\x94"},
      {"not UTF-8", replying(header + "{\xFF}"), request, ""},
      {"truncated UTF-8", replying(header + "\xE2\x80"), request, ""},
      {"nothing at all", replying(""), request, ""},
      {"empty request", replying("HTTP/1.1 204 No Content\r\n\r\n").without_reading(), "",
       "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.script);
    const auto reply = http_exchange(server.address(), c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, c.reply);
    if (c.script.read_request) {
      EXPECT_EQ(server.request(), c.request);
    }
  }
}

TEST(HttpExchange, LiteralAddressForms) {
  LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\nok"));
  const std::string port = std::to_string(server.port());
  for (const std::string& address : {"127.0.0.1:" + port, "127.0.0.1:+" + port}) {
    SCOPED_TRACE(address);
    const auto reply = http_exchange(address, request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\nok");
  }
}

TEST(HttpExchange, AddressTextErrors) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"localhost", "resolve localhost: invalid socket address"},
      {"", "resolve : invalid socket address"},
      {"host:", "resolve host:: invalid port value"},
      {"host:+", "resolve host:+: invalid port value"},
      {"host:-1", "resolve host:-1: invalid port value"},
      {"host:65536", "resolve host:65536: invalid port value"},
      {"host:80x", "resolve host:80x: invalid port value"},
      {"127.0.0.1:99999", "resolve 127.0.0.1:99999: invalid port value"},
      {"[::1]", "resolve [::1]: invalid port value"},
      {"a:b:c", "resolve a:b:c: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto reply = http_exchange(c.address, request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST(HttpExchange, RefusedConnectionFailsAtOnce) {
  RefusingPort refusing;
  const auto reply = http_exchange(refusing.address(), request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "connect " + refusing.address() + ": " + os_error_text(ECONNREFUSED));
  EXPECT_EQ(reply.error(), "connect " + refusing.address() + ": Connection refused (os error 111)");
}

// The server resets the connection while a request far larger than the
// socket buffers is still being sent. The failure must come back as text:
// without MSG_NOSIGNAL this test process would die of SIGPIPE.
TEST(HttpExchange, SendFailureIsAWriteError) {
  LoopbackServer server(testing::resetting());
  const std::string huge(64 * 1024 * 1024, 'x');
  const auto reply = http_exchange(server.address(), huge);
  ASSERT_FALSE(reply.has_value());
  const std::string prefix = "write " + server.address() + ": ";
  EXPECT_EQ(reply.error().substr(0, prefix.size()), prefix) << reply.error();
  EXPECT_TRUE(reply.error() == prefix + os_error_text(ECONNRESET) ||
              reply.error() == prefix + os_error_text(EPIPE))
      << reply.error();
}

// A server that never stops sending must not make the client grow without
// bound: the reply ends at the bound, without waiting for the server.
TEST(HttpExchange, ReplyStopsAtTheSizeBound) {
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  LoopbackServer server(
      replying(header + std::string(kMaxReplySize + 1024 * 1024, 'a')).holding_open());
  const auto start = std::chrono::steady_clock::now();
  const auto reply = http_exchange(server.address(), request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->size(), kMaxReplySize);
  EXPECT_EQ(reply->substr(0, header.size()), header);
  EXPECT_LT(elapsed, kReceiveTimeLimit);
}

TEST(ReplyBody, IsTheTextAfterTheFirstBlankLine) {
  struct Case {
    std::string reply;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", "{\"x\":1}"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", "body\r\n\r\nmore"},
      {"\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r", std::nullopt},
      {"HTTP/1.1 200 OK\n\n{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(reply_body(c.reply), c.body);
  }
}

TEST(ControlAddress, TakesTheHostOfTheServerSetting) {
  struct Case {
    const char* server;
    std::uint16_t port;
    const char* address;
  };
  const Case cases[] = {
      {"10.1.2.3:51820", 9190, "10.1.2.3:9190"},
      {"10.1.2.3", 9190, "10.1.2.3:9190"},
      {"[fd00::1]:51820", 9190, "fd00::1:9190"},
      {"[FD00:0::1%3]:1", 80, "fd00::1:80"},
      {"vpn.example.net", 9190, "vpn.example.net:9190"},
      {"vpn.example.net:443", 8000, "vpn.example.net:8000"},
      {"fd00::1", 9190, "fd00::9190"},
      {"", 9190, ":9190"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(control_address(c.server, c.port), c.address);
  }
}

TEST(ControlAddress, BareIpv6ResultIsReachable) {
  LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n{}"));
  const std::string address = control_address("[::ffff:127.0.0.1]:1", server.port());
  EXPECT_EQ(address, "::ffff:127.0.0.1:" + std::to_string(server.port()));
  const auto reply = http_exchange(address, request);
  // An IPv6 socket reaches the IPv4 loopback server through the mapped
  // address; the tests need IPv6, as every Debian kernel has it.
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\n{}");
}

TEST(ResolveServerEndpoint, LiteralSettingsKeepTheAddressAtPort51820) {
  struct Case {
    const char* server;
    const char* endpoint;
  };
  const Case cases[] = {
      {"10.1.2.3:4000", "10.1.2.3:51820"},
      {"10.1.2.3:+0", "10.1.2.3:51820"},
      {"[fd00::1]:9190", "[fd00::1]:51820"},
      {"[fe80::1%7]:9190", "[fe80::1]:51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto endpoint = resolve_server_endpoint(c.server);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    EXPECT_EQ(endpoint->to_string(), c.endpoint);
    EXPECT_EQ(*endpoint, *parse_socket_address(c.endpoint));
  }
}

TEST(ResolveServerEndpoint, ErrorsNameTheLookupText) {
  struct Case {
    const char* server;
    const char* error;
  };
  const Case cases[] = {
      {"10.1.2.3:", "resolve 10.1.2.3:: invalid port value"},
      {"vpn.example.net:port", "resolve vpn.example.net:port: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto endpoint = resolve_server_endpoint(c.server);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error(), c.error);
  }
}

}  // namespace
}  // namespace ostrel
