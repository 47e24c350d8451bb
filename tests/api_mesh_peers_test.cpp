// The mesh peer list: which elements become peers, and that every failure of
// the refresh request is an empty list.
#include <string>

#include <gtest/gtest.h>

#include "api/mesh_peers.hpp"
#include "control_setting.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using testing::LoopbackServer;
using testing::RefusingPort;
using testing::replying;

using Peers = std::vector<MeshPeer>;

// The defaults are what the parser yields for a field that is missing or has the wrong type, so an
// expected peer("A") means the bad field was passed over and the peer itself kept.
MeshPeer peer(std::string key, std::vector<std::string> allowed = {}, std::string name = "",
              std::optional<std::string> endpoint = std::nullopt) {
  return {std::move(key), std::move(allowed), std::move(name), std::move(endpoint)};
}

// A peer stands or falls by its "public_key" alone, which has to be a string but is not checked as
// a key. Other fields of the wrong type fall back to their defaults, and non-string entries of
// "allowed_ips" are left out one by one. A top level that is not an array gives no peers.
TEST(ParseMeshPeers, KeepsOnlyObjectsWithAStringKey) {
  struct Case {
    const char* json;
    Peers peers;
  };
  const Case cases[] = {
      {R"([{"public_key":"A"}, 5, {"name":"no key"}, {"public_key":7}])", {peer("A")}},
      {R"([{"public_key":"A","allowed_ips":["10.0.0.2/32",3,null,"fd00::2/128"]}])",
       {peer("A", {"10.0.0.2/32", "fd00::2/128"})}},
      {R"([{"public_key":"A","allowed_ips":"10.0.0.2/32"}])", {peer("A")}},
      {R"([{"public_key":"A","endpoint":null},{"public_key":"B","endpoint":5}])",
       {peer("A"), peer("B")}},
      {R"([{"public_key":"A","name":["x"]},{"public_key":null}])", {peer("A")}},
      {R"([{"name":"n","endpoint":"127.0.0.2:51820","public_key":"A","allowed_ips":[],"x":{}},)"
       R"({"public_key":"not checked here","allowed_ips":["nor/this"],"endpoint":"or this"}])",
       {peer("A", {}, "n", "127.0.0.2:51820"),
        peer("not checked here", {"nor/this"}, "", "or this")}},
      {"[]", {}},
      {R"({"public_key":"A"})", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse_mesh_peers(nlohmann::json::parse(c.json)), c.peers);
  }
}

TEST(FetchMeshPeers, SendsTheRequestByteForByte) {
  LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n{\"peers\":[]}"));
  // The empty token still sends the header, so "Bearer " keeps its trailing space in the bytes
  // below.
  EXPECT_EQ(fetch_mesh_peers("127.0.0.1", server.port(), ""), Peers{});
  EXPECT_EQ(server.request(),
            "GET /api/v1/mesh/peers HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Authorization: Bearer \r\n"
                "Connection: close\r\n"
                "\r\n");
}

TEST(FetchMeshPeers, UsesAnyDecodableReplyAndOtherwiseNothing) {
  struct Case {
    const char* name;
    std::string reply;
    Peers peers;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  // The stray 1 is dropped like any element that is not an object, so this list yields one peer.
  const std::string list = R"({"peers":[{"public_key":"A","allowed_ips":["10.0.0.3/32"]},1]})";
  const Case cases[] = {
      {"a list", ok + list, {peer("A", {"10.0.0.3/32"})}},
      {"a list with status 403", "HTTP/1.1 403 Forbidden\r\n\r\n" + list, {peer("A", {"10.0.0.3/32"})}},
      {"the array form", ok + R"([[{"public_key":"A"}]])", {peer("A")}},
      {"peers null", ok + R"({"peers":null})", {}},
      {"peers absent", ok + R"({"error":"forbidden"})", {}},
      {"an HTML page", ok + "<html></html>", {}},
      {"trailing text", ok + list + "x", {}},
      {"no header terminator", "HTTP/1.1 200 OK\r\n" + list, {}},
      {"not UTF-8", ok + list + "\xC0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting names port 9, but the reply comes from server.port(): the port in the setting
    // has to be replaced by the argument, or the cases that expect a peer would find none.
    LoopbackServer server(replying(c.reply));
    EXPECT_EQ(fetch_mesh_peers("127.0.0.1:9", server.port(), "t"), c.peers);
  }
  // Here the connection itself fails, and the caller still sees only an empty list, with no error
  // to tell it from a server without peers.
  RefusingPort refusing;
  EXPECT_EQ(fetch_mesh_peers("127.0.0.1", refusing.port, "t"), Peers{});
}

}  // namespace
}  // namespace ostrel
