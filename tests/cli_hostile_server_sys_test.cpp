// The program itself against control servers on loopback that try to harm
// the machine: a reply full of escape sequences, a server key other than the
// pinned one, and a TLS control server (trusted through the test's own
// authority). It runs in this test's private network namespace, where it
// reaches the servers on 127.0.0.1; whatever it would set up stays there.
#include <signal.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "testnet.hpp"
#include "tls_server.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// This key is pinned in both tests that pin one. The mismatch test has its server answer with
// `other_key`, so the two must stay different.
const std::string key = "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=";
const std::string other_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// The body of a join reply that accepts the client, with only the server key left to the caller.
// The connecting test looks for this address and endpoint again in the program's output.
std::string record(const std::string& server_key) {
  return R"({"address":"10.66.0.2/24","server_public_key":")" + server_key +
         R"(","server_endpoint":"127.0.0.1:51820","peers":[]})";
}

// Runs the program to its end (or stops it once `stop_after` shows) and
// returns its status and output.
struct Ran {
  // Empty if the program could not be started. The tests compare with `std::optional<int>(1)` or
  // `(0)`, so an empty status fails and cannot pass for an exit code.
  std::optional<int> status;
  std::string output;
};

Ran run_ostrel(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& stop_after = "") {
  std::vector<std::string> argv{OSTREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = testnet::Process::start(argv, env);
  // gtest's ASSERT macros work only in functions that return void, so this expects, then returns
  // an empty result by hand.
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  testnet::Process& p = **started;
  if (!stop_after.empty()) {
    // If the text does not show within 20 s the test fails, but the signal below is still sent, so
    // the wait that follows is for a program told to stop.
    EXPECT_TRUE(p.wait_for_output(stop_after, 20s)) << p.output();
    p.send_signal(SIGTERM);
  }
  // The output is copied only after the exit and the end of the output have been waited for.
  // Copied sooner, it could lack the last lines, which the whole-output matches need.
  Ran ran{p.wait(20s), ""};
  p.wait_for_output_end(5s);
  ran.output = p.output();
  return ran;
}

std::string tun_devices() {
  return testnet::run({"ip", "-o", "link", "show", "type", "tun"}).output;
}

TEST(HostileServer, AJoinErrorIsOneEscapedCutLine) {
  // The escape sequences would clear a terminal and set its title. They and `<html>` take 4 + 10 +
  // 6 = 20 bytes, then come 1048576 times x and a newline, 1048597 bytes in all.
  const std::string body = "\x1b[2J\x1b]0;owned\x07<html>" + std::string(1 << 20, 'x') + "\n";
  testing::LoopbackServer server(testing::replying("HTTP/1.1 401 Unauthorized\r\n\r\n" + body));
  const Ran ran = run_ostrel({"-s", "127.0.0.1:51820", "--control-port",
                              std::to_string(server.port()), "-t", "tok", "-n", "x"});
  EXPECT_EQ(ran.status, std::optional<int>(1)) << ran.output.substr(0, 2000);
  // The cut counts the reply's own bytes, not their longer escaped form: 512 less the 20 before
  // the first x leaves 492 of them. The number in brackets is the uncut size, 1048597.
  const std::regex expected(
      "\\[ostrel\\] joining server 127\\.0\\.0\\.1:51820\\.\\.\\.\n"
      "\\[ostrel\\] public key: [A-Za-z0-9+/]{43}=\n"
      "\\[ostrel\\] the control server answered the join with HTTP 401 Unauthorized; check the "
      "token\n"
      "\\[ostrel\\] join failed: expected value at line 1 column 1 \xe2\x80\x94 "
      "\\\\x1b\\[2J\\\\x1b\\]0;owned\\\\x07<html>x{" +
      std::to_string(512 - 20) + "}\xe2\x80\xa6 \\[cut: " + std::to_string(body.size()) +
      " bytes\\]\n");
  EXPECT_TRUE(std::regex_match(ran.output, expected)) << ran.output.substr(0, 2000);
  // Checked apart from the pattern, so a raw escape byte is reported as such even when the wording
  // has changed.
  EXPECT_EQ(ran.output.find('\x1b'), std::string::npos);
}

TEST(HostileServer, APinnedKeyThatDiffersStopsBeforeAnythingIsSetUp) {
  const std::string before = tun_devices();
  // Each case gives the pin in one way only, by option or by environment, so neither can stand in
  // for the other.
  struct Case {
    std::vector<std::string> pin_args;
    std::vector<std::string> env;
  } cases[] = {{{"--server-key", key}, {}}, {{}, {"VPN_SERVER_KEY=" + key}}};
  for (const auto& c : cases) {
    // Apart from its key this reply is the one the connecting test accepts, so the pin is what has
    // to stop the program.
    testing::LoopbackServer server(testing::replying("HTTP/1.1 200 OK\r\n\r\n" + record(other_key)));
    std::vector<std::string> args{
        "-s", "127.0.0.1", "--control-port", std::to_string(server.port()), "-t", "tok"};
    args.insert(args.end(), c.pin_args.begin(), c.pin_args.end());
    const Ran ran = run_ostrel(args, c.env);
    EXPECT_EQ(ran.status, std::optional<int>(1)) << ran.output;
    // Nothing after the join: no assigned address, no interface.
    const std::regex expected(
        "\\[ostrel\\] joining server 127\\.0\\.0\\.1\\.\\.\\.\n"
        "\\[ostrel\\] public key: [A-Za-z0-9+/]{43}=\n"
        "\\[ostrel\\] server key mismatch: the server answered with " +
        std::regex_replace(other_key, std::regex("[+/=]"), "\\$&") + ", not the pinned key " +
        std::regex_replace(key, std::regex("[+/=]"), "\\$&") + "\n");
    // The whole output must match, so one more line fails the test. The keys enter the pattern
    // with +, / and = escaped (`4B/7J` becomes `4B\/7J`), since a bare plus would mean repetition.
    EXPECT_TRUE(std::regex_match(ran.output, expected)) << ran.output;
    EXPECT_EQ(tun_devices(), before);
  }
}

TEST(HostileServer, TheRightPinAndATlsControlServerConnect) {
  test::TestCa ca;
  // The program is given a bare address, so the certificate has to name that IP address rather
  // than a host name.
  const auto certificate = ca.issue("control", {"IP:127.0.0.1"});
  test::TempDir empty;
  test::TlsServer server(certificate, "HTTP/1.1 200 OK\r\n\r\n" + record(key));
  const std::string setting = "https://127.0.0.1:" + std::to_string(server.port());
  // The file and the empty folder replace OpenSSL's default places for authorities, leaving the
  // test's own as the one to trust. The last argument is the end of the line that shows the tunnel
  // is up, and brings the SIGTERM.
  const Ran ran = run_ostrel({"-s", setting, "--server-key", key, "-t", "tok", "-n", "tls"},
                             {"SSL_CERT_FILE=" + ca.certificate(), "SSL_CERT_DIR=" + empty.path()},
                             ", udp=:0\n");
  EXPECT_EQ(ran.status, std::optional<int>(0)) << ran.output;
  EXPECT_NE(ran.output.find("[ostrel] joining server " + setting + "...\n"), std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("[ostrel] assigned address: 10.66.0.2/24\n"), std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find(", endpoint=127.0.0.1:51820, udp=:0\n"), std::string::npos) << ran.output;
  // Fatal, because the next check reads the first request. `rfind` with position 0 tests for a
  // prefix, so later headers and the body are left open.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("POST /api/v1/join HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) +
                                           "\r\n"
                                           "Authorization: Bearer tok\r\n",
                                       0),
            0u)
      << server.requests()[0];

  // Without the test's authority the same server is refused.
  const Ran refused =
      run_ostrel({"-s", setting, "-t", "tok"}, {"SSL_CERT_FILE=" + empty.file("none")});
  // No key is pinned in this run, so the refusal comes from the certificate check, and the program
  // must end by itself.
  EXPECT_EQ(refused.status, std::optional<int>(1)) << refused.output;
  EXPECT_NE(refused.output.find("[ostrel] tls 127.0.0.1:" + std::to_string(server.port()) +
                                ": certificate verify failed: "),
            std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace ostrel
