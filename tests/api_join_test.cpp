// The join against scripted control servers on loopback: the request bytes,
// and what each kind of reply makes of the join.
#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/join.hpp"
#include "base/os_error.hpp"
#include "control_setting.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using testing::LoopbackServer;
using testing::RefusingPort;
using testing::replying;

// Runs join against a one-reply loopback server, and calls the checks behind it,
// vpn_network_refusal and join_refusal, directly on hand-made input. In the network cases a canned
// reply goes into a LoopbackServer, its port goes into join, and the test then looks at the
// recorded request, the decoded JoinResponse or the error text. The strings below are shared by
// the tests and stay constant, so the cases do not depend on one another.
const std::string key = "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=";
// Holds the two members a join reply cannot do without, so it decodes with the remaining fields at
// their defaults.
const std::string record = R"({"address":"10.0.0.2/24","server_public_key":"k"})";
// Stands between the decoder's message and the reply body in a join error. With an empty body the
// error still ends in this separator.
const std::string dash = " \u2014 ";

// The setting names the host only; the control port is the server's port.
const std::string server_setting = "127.0.0.1:51820";

TEST(Join, SendsTheRequestByteForByte) {
  struct Case {
    std::string token;
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"tok-123", "laptop", R"({"public_key":")" + key + R"(","name":"laptop"})"},
      // Escapes as JSON requires; the length counts the escaped body in bytes.
      {"tok", "a\"b\\c\x01\n\xC3\xBC\xE2\x80\x94/",
       R"({"public_key":")" + key + R"(","name":"a\"b\\c\u0001\nü—/"})"},
      // An empty token still sends the header, with nothing after the space.
      {"", "", R"({"public_key":")" + key + R"(","name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n" + record));
    const auto joined = join(server_setting, server.port(), c.token, key, c.name);
    // A fatal check, because a failed join would make the comparison of the recorded request
    // pointless. It ends the whole test, so later cases do not run either.
    ASSERT_TRUE(joined.has_value()) << joined.error();
    // The Host header carries the control port passed to join, not the 51820 that stands in
    // server_setting.
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(server.request(),
              "POST /api/v1/join HTTP/1.1\r\n"
              "Host: " +
                  address +
                  "\r\n"
                  "Authorization: Bearer " +
                  c.token +
                  "\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(c.body.size()) +
                  "\r\n"
                  "Connection: close\r\n"
                  "\r\n" +
                  c.body);
  }
}

// Covers a reply with optional members filled in. The unknown member motd must be ignored, and the
// missing Content-Length must not matter.
TEST(Join, ANormalJoin) {
  LoopbackServer server(replying(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      R"({"address":"10.8.0.5/24","address_v6":"fd00:8::5/64","server_public_key":")" +
      key +
      R"(","peers":[{"public_key":"p","allowed_ips":["10.9.0.0/16"]}],"vpn_network":"10.8.0.0/16",)"
      R"("vpn_network_v6":null,"exit_node":false,"server_endpoint":"127.0.0.1:51820","mesh":true,)"
      R"("mesh_peers":[{"public_key":"m","endpoint":"127.0.0.2:51820"}],"motd":"hello"})"));
  const auto joined = join(server_setting, server.port(), "t", key, "n");
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(joined->address, "10.8.0.5/24");
  EXPECT_EQ(joined->address_v6, "fd00:8::5/64");
  EXPECT_EQ(joined->server_public_key, key);
  // The helper flattens the allowed_ips lists of the peers into one list of strings.
  EXPECT_EQ(peer_allowed_prefixes(joined->peers), std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_EQ(joined->vpn_network, "10.8.0.0/16");
  // An explicit null counts as absent, so the optional stays empty and holds no empty string.
  EXPECT_FALSE(joined->vpn_network_v6.has_value());
  EXPECT_EQ(joined->exit_node, false);
  EXPECT_EQ(joined->server_endpoint, "127.0.0.1:51820");
  EXPECT_EQ(joined->mesh, true);
  // Must be fatal: the next line dereferences the optional, which is undefined when it is empty.
  ASSERT_TRUE(joined->mesh_peers.has_value());
  EXPECT_EQ((*joined->mesh_peers)[0]["endpoint"], "127.0.0.2:51820");
}

// The decoder alone decides the outcome: the status code is not consulted, so a 500 with a
// complete record joins and a 401 fails over its missing address. A body that does not decode is
// quoted after the message.
TEST(Join, WhatEachReplyMakesOfIt) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // "" for a successful join
  };
  // Ends with the blank line, so whatever a case appends is the body.
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string html =
      "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head></html>\n";
  // The body as the error shows it: one line, control characters escaped.
  const std::string html_shown =
      "<!DOCTYPE html>\\x0a<html><head><title>502 Bad Gateway</title></head></html>\\x0a";
  // Positions refer to the body, not to the whole reply: the 401 body is 21 bytes long and its
  // missing field is reported at the closing brace, column 21. The last three cases fail before
  // decoding, so they have neither the "join failed" prefix nor a quoted body. Invalid UTF-8 gives
  // the same message as a missing blank line.
  const Case cases[] = {
      {"401 with an error object", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"bad token\"}",
       "join failed: missing field `address` at line 1 column 21" + dash +
           "{\"error\":\"bad token\"}"},
      {"500 with a complete record", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + record, ""},
      {"an HTML page", "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n" + html,
       "join failed: expected value at line 1 column 1" + dash + html_shown},
      {"an empty body", ok, "join failed: EOF while parsing a value at line 1 column 0" + dash},
      {"a body and whitespace", ok + record + "\n   \r\n\t", ""},
      {"a body and a second object", ok + record + "\n{\"x\":1}",
       "join failed: trailing characters at line 2 column 1" + dash + record + "\\x0a{\"x\":1}"},
      {"an unknown member", ok + R"({"address":"a","server_public_key":"k","extra":{"x":[1]}})", ""},
      {"mesh as the string true", ok + R"({"address":"a","server_public_key":"k","mesh":"true"})",
       R"(join failed: invalid type: string "true", expected a boolean at line 1 column 52)" +
           dash + R"({"address":"a","server_public_key":"k","mesh":"true"})"},
      {"mesh as null", ok + R"({"address":"a","server_public_key":"k","mesh":null})", ""},
      {"peers absent", ok + record, ""},
      {"peers null", ok + R"({"address":"a","server_public_key":"k","peers":null})",
       "join failed: invalid type: null, expected a sequence at line 1 column 51" + dash +
           R"({"address":"a","server_public_key":"k","peers":null})"},
      {"the array form", ok + R"(["10.0.0.2/24",null,"k"])", ""},
      {"an empty array", ok + "[]",
       "join failed: invalid length 0, expected struct JoinResponse with 10 elements at line 1 "
       "column 2" +
           dash + "[]"},
      {"a header without its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
       "invalid response: no header terminator"},
      {"nothing", "", "invalid response: no header terminator"},
      {"bytes that are not UTF-8", ok + "{\"address\":\"\xFF\"}",
       "invalid response: no header terminator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(replying(c.reply));
    const auto joined = join(server_setting, server.port(), "t", key, "n");
    if (c.error.empty()) {
      // The streamed operand is evaluated only if the check fails, so error() is not called on a
      // successful join.
      EXPECT_TRUE(joined.has_value()) << joined.error();
    } else {
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(joined.error(), c.error);
    }
  }
  {
    LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n" + record));
    const auto joined = join(server_setting, server.port(), "t", key, "n");
    ASSERT_TRUE(joined.has_value());
    // Absent peers become an empty array, not null, so callers can iterate without a check. An
    // explicit null is an error, as the table above shows.
    EXPECT_EQ(joined->peers, nlohmann::json::array());
  }
}

// The VPN network counts only where the reply's own address vouches for it:
// a hostile reply must not make the internet the VPN's.
TEST(Join, TheVpnNetworkMustHoldTheAssignedAddress) {
  const struct {
    std::optional<std::string> network;
    // Only the address part counts for membership; its own prefix length, /24 or /32, makes no
    // difference. Text that is no address cannot be held by a network, and it is escaped before it
    // is quoted.
    std::string address;
    // Empty means the network is accepted, or that the reply named none.
    std::optional<std::string> refusal;
  } cases[] = {
      {std::nullopt, "10.8.0.2/24", std::nullopt},
      {"10.8.0.0/24", "10.8.0.2/24", std::nullopt},
      {"10.8.0.7/16", "10.8.200.2/24", std::nullopt},  // host bits in the text do not matter
      {"10.0.0.0/8", "10.250.0.2/32", std::nullopt},
      {"10.8.0.2/32", "10.8.0.2/32", std::nullopt},
      {"0.0.0.0/0", "10.8.0.2/24", "wider than /8"},
      {"0.0.0.0/1", "10.8.0.2/24", "wider than /8"},
      {"8.0.0.0/7", "10.8.0.2/24", "wider than /8"},
      {"192.168.90.0/24", "10.8.0.2/24", "does not hold the assigned address 10.8.0.2/24"},
      {"10.8.1.0/24", "10.8.0.2/24", "does not hold the assigned address 10.8.0.2/24"},
      {"10.8.0.0/24", "not an address", "does not hold the assigned address not an address"},
      {"10.8.0.0/24", "\x1b[2J", "does not hold the assigned address \\x1b[2J"},
      {"fd00::/48", "10.8.0.2/24", "not an IPv4 network"},
      {"10.8.0.0", "10.8.0.2/24", "not an IPv4 network"},
      {"10.8.0.0/33", "10.8.0.2/24", "not an IPv4 network"},
      {"", "10.8.0.2/24", "not an IPv4 network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network.value_or("(none)") + " " + c.address);
    JoinResponse reply;
    reply.address = c.address;
    reply.vpn_network = c.network;
    EXPECT_EQ(vpn_network_refusal(reply), c.refusal);
  }
}

TEST(Join, ExchangeErrorsComeBackUnchanged) {
  RefusingPort refusing;
  // The setting has no port here; the port to connect to comes from the second argument.
  const auto joined = join("127.0.0.1", refusing.port, "t", key, "n");
  ASSERT_FALSE(joined.has_value());
  // No "join failed" prefix, since no reply was there to decode. The system's wording is looked up
  // rather than spelled out, because it differs between platforms.
  EXPECT_EQ(joined.error(), "connect 127.0.0.1:" + std::to_string(refusing.port) + ": " +
                                os_error_text(ECONNREFUSED));
}

// A refusal names its HTTP status and the server's own `error` text, in a
// line of its own; the join's error stays the decoding error.
TEST(Join, AnErrorStatusIsNamed) {
  const std::string named = "the control server answered the join with HTTP ";
  const struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> refusal;
  } cases[] = {
      {"401 with an error object", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"invalid token\"}",
       named + "401 Unauthorized: invalid token; check the token"},
      {"403 without a body", "HTTP/1.1 403 Forbidden\r\n\r\n",
       named + "403 Forbidden; check the token"},
      {"502 with an HTML page", "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html>",
       named + "502 Bad Gateway"},
      {"500 whose error is no text", "HTTP/1.0 500 Oops\r\n\r\n{\"error\":{\"code\":7}}",
       named + "500 Oops"},
      {"404 without a reason phrase", "HTTP/1.1 404\r\n\r\n{\"error\":\"no such endpoint\"}",
       named + "404: no such endpoint"},
      {"the server's words escaped and cut",
       "HTTP/1.1 401 \x1b[2J\r\n\r\n{\"error\":\"" + std::string(300, 'e') + "\\u001b\"}",
       named + "401 \\x1b[2J: " + std::string(200, 'e') + "\u2026 [cut: 301 bytes]; check the token"},
      {"200", "HTTP/1.1 200 OK\r\n\r\n{\"error\":\"x\"}", std::nullopt},
      {"302", "HTTP/1.1 302 Found\r\n\r\n", std::nullopt},
      {"no status line", "{\"error\":\"x\"}", std::nullopt},
      {"a status of four digits", "HTTP/1.1 4010 X\r\n\r\n", std::nullopt},
      {"a status that is no number", "HTTP/1.1 4x1 X\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_refusal(c.reply), c.refusal);
  }

  // join_at hands the line over only when the join fails on such a reply.
  const auto at = [](const std::string& reply, std::string& refusal) {
    // A new server for each call, alive until the join has returned.
    LoopbackServer server(replying(reply));
    const auto target = control_target(server_setting, server.port());
    // Not ASSERT_TRUE, which expands to a plain return and does not compile in a lambda that
    // returns bool.
    EXPECT_TRUE(target.has_value());
    return join_at(*target, "t", key, "n", nullptr, &refusal).has_value();
  };
  // A marker value that shows whether join_at wrote to the string at all.
  std::string refusal = "unchanged";
  EXPECT_FALSE(at(cases[0].reply, refusal));
  EXPECT_EQ(refusal, cases[0].refusal);
  refusal = "unchanged";
  // The status is an error but the record is complete, so the join succeeds and the marker must
  // survive.
  EXPECT_TRUE(at("HTTP/1.1 500 Internal Server Error\r\n\r\n" + record, refusal));
  EXPECT_EQ(refusal, "unchanged");
}

}  // namespace
}  // namespace ostrel
