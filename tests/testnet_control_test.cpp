// The test network's control server on loopback, without WireGuard: whatever
// a client sends, the server answers what it can and keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "loopback-token";
constexpr const char* kServerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

struct Exchange {
  std::vector<std::string> parts;  // written one after another, 20 ms apart
  bool stop_writing = false;       // half-close after the last part
};

// Returns everything the server sends back until it closes.
std::string exchange(std::uint16_t port, const Exchange& e) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each wait for data. If the server neither answers nor closes, recv fails after 15 s and
  // the caller gets what has arrived so far.
  timeval limit{15, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return "[connect failed]";
  for (const auto& part : e.parts) {
    // A failed send is no error here: the server may refuse and close before it has taken
    // everything, and its answer is still worth reading. MSG_NOSIGNAL keeps such a send from
    // raising SIGPIPE.
    if (send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // The server sees the end of the input while this side can still receive, which is how the cases
  // for cut-off headers and bodies get their answer.
  if (e.stop_writing) shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

// The length is passed in rather than taken from a body, so that a case can announce more bytes
// than it sends.
std::string join_head(std::size_t length, const std::string& token = kToken) {
  return "POST /api/v1/join HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

std::string join_body(const std::string& key, const std::string& name) {
  return json{{"public_key", key}, {"name", name}}.dump();
}

// A key-shaped text: 44 characters of Base64 ending in "=".
std::string key_number(int n) { return std::string(42, 'A') + std::to_string(n % 10) + "="; }

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testnet::Process::start({OSTREL_TESTNET_CONTROL, "--listen", "127.0.0.1:0",
                                            "--token", kToken, "--server-public-key", kServerKey,
                                            "--wg-interface", "none", "--mesh"});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // The port is parsed from the output right after this, so the line that names it must have
    // been printed by the time "mesh on" appears.
    ASSERT_TRUE(server_->wait_for_output("mesh on\n", 10s)) << server_->output();
    const std::string output = server_->output();
    const auto colon = output.find(':', output.find("listening on 127.0.0.1"));
    port_ = static_cast<std::uint16_t>(std::stoi(output.substr(colon + 1)));
  }

  std::unique_ptr<testnet::Process> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ControlServerTest, SurvivesWhatClientsSend) {
  const std::string body = join_body(key_number(1), "split");
  // Written by hand because json::dump throws on text that is not UTF-8, and the bytes ff and fe
  // occur in no UTF-8 text.
  const std::string not_utf8 = "{\"name\":\"\xff\xfe\"}";
  struct Case {
    std::string what;
    Exchange exchange;
    std::string reply_start;  // "" for no reply at all
    std::string reply_has;
  } cases[] = {
      {"request in pieces",
       {{join_head(body.size()), body.substr(0, 10), body.substr(10)}},
       "HTTP/1.1 200 OK\r\n",
       "\"address\":\"10.77.0.2/24\""},
      {"header too large",
       {{"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')}},
       "HTTP/1.1 400 ",
       "request header too large"},
      {"body shorter than announced",
       {{join_head(100), body}, true},
       "HTTP/1.1 400 ",
       "incomplete request body"},
      {"header cut off",
       {{"POST /api/v1/join HTTP/1.1\r\nAuthor"}, true},
       "HTTP/1.1 400 ",
       "incomplete request header"},
      {"negative length",
       {{"POST /api/v1/join HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}},
       "HTTP/1.1 400 ",
       "Content-Length"},
      {"body not UTF-8", {{join_head(not_utf8.size()), not_utf8}}, "HTTP/1.1 400 ", "invalid JSON"},
      {"bytes after the body",
       {{join_head(body.size()) + body + "GET / HTTP/1.1\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\n",
       "\"address\":\"10.77.0.2/24\""},
      {"gone without a word", {{}, true}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = exchange(port_, c.exchange);
    EXPECT_EQ(reply.substr(0, c.reply_start.size()), c.reply_start) << reply;
    EXPECT_NE(reply.find(c.reply_has), std::string::npos) << reply;
    // exchange() reads until the server closes, so each reply has to announce that close.
    if (!c.reply_start.empty()) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
  // Still serving: the next key gets the next address.
  const std::string next = join_body(key_number(2), "after");
  EXPECT_NE(exchange(port_, {{join_head(next.size()) + next}}).find("\"address\":\"10.77.0.3/24\""),
            std::string::npos);
  EXPECT_TRUE(server_->running());
}

// The name holds what JSON must escape and a two-byte UTF-8 character. It is compared after
// parsing, so the server is free in how it escapes but not in what it means.
TEST_F(ControlServerTest, MeshListCarriesNamesExactly) {
  const std::string name = "quote \" backslash \\ tab \t \xc3\xa9";
  const std::string body = join_body(key_number(3), name);
  ASSERT_NE(exchange(port_, {{join_head(body.size()) + body}}).find(" 200 OK"), std::string::npos);
  const std::string reply =
      exchange(port_, {{"GET /api/v1/mesh/peers HTTP/1.1\r\nAuthorization: Bearer " +
                        std::string(kToken) + "\r\n\r\n"}});
  // With exceptions off, a malformed body becomes a discarded value, which the is_object check
  // turns into a test failure that shows the reply.
  const json list = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(list.is_object()) << reply;
  // This client is the only one that has joined this server, so it is the first entry.
  EXPECT_EQ(list["peers"][0].value("name", ""), name);
  EXPECT_EQ(list["peers"][0].value("public_key", ""), key_number(3));
  // Without WireGuard the server has seen no endpoint.
  EXPECT_FALSE(list["peers"][0].contains("endpoint"));
}

}  // namespace
}  // namespace ostrel
