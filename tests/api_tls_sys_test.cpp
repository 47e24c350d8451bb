// The control API over TLS ("https://host[:port]") against TLS servers on
// loopback whose certificates come from the test's own authority. The process
// trusts only that authority (SSL_CERT_FILE, SSL_CERT_DIR), and names resolve
// through its own /etc/hosts, bind-mounted in the private mount namespace of
// this *_sys_test program.
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"
#include "base/os_error.hpp"
#include "control_setting.hpp"
#include "loopback_server.hpp"
#include "tls_server.hpp"

namespace ostrel {
namespace {

// One key serves as the client's own in the join requests and as the server's and the peer's in
// the replies; these tests compare only the request bytes and other reply fields.
const std::string key = "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=";
const std::string record =
    R"({"address":"10.8.0.5/24","server_public_key":")" + key + R"(","mesh":true})";
const std::string peers =
    R"({"peers":[{"public_key":")" + key + R"(","allowed_ips":["10.8.0.9/32"],"name":"b"}]})";

// The mounts, the authority and the server certificate are made once and shared by the whole
// suite. Trust is set up by each test for itself, because the last one has to run without it.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hosts_ = new test::TempDir;
    const std::string file = hosts_->file("hosts");
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before the mount puts it in place. Both names lead to loopback, and only the first is in the
    // server certificate.
    std::ofstream(file) << "127.0.0.1 control.ostrel.test\n127.0.0.1 other.ostrel.test\n";
    // With "files" as the only source, a name missing from the hosts file fails at once and no
    // name server is asked.
    std::ofstream(hosts_->file("nsswitch")) << "hosts: files\n";
    // A bind mount covers the existing file and leaves its content alone, so unmounting brings the
    // machine's own file back.
    ASSERT_EQ(mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << last_os_error_text();
    ASSERT_EQ(mount(hosts_->file("nsswitch").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0)
        << last_os_error_text();
    ca_ = new test::TestCa;
    // The certificate carries the name and the address, so a client may connect by either and
    // still pass the host check.
    server_cert_ = ca_->issue("server", {"DNS:control.ostrel.test", "IP:127.0.0.1"});
  }
  static void TearDownTestSuite() {
    // The mounts go before the directory that holds their source files. Deleting is harmless if
    // setup ended early, since the pointers start out null.
    umount("/etc/nsswitch.conf");
    umount("/etc/hosts");
    delete ca_;
    delete hosts_;
  }

  static inline test::TempDir* hosts_ = nullptr;
  static inline test::TestCa* ca_ = nullptr;
  static inline test::IssuedCertificate server_cert_;
};

// Both calls are made with the host as a name and as an address. The certificate matches either
// way, but TLS server name indication carries only DNS names, so the address case expects an empty
// one.
TEST_F(Tls, JoinAndPeerListOverTls) {
  test::PrivateTrust trust(*ca_);
  struct Case {
    std::string host;  // as written in the setting
    std::string sni;   // "" when none goes out
  } cases[] = {{"control.ostrel.test", "control.ostrel.test"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    test::TlsServer server(server_cert_, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + record);
    const std::string setting = "https://" + c.host + ":" + std::to_string(server.port());
    // The control port setting has no say over the https form.
    const auto joined = join(setting, 9190, "tok", key, "laptop");
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(joined->address, "10.8.0.5/24");
    EXPECT_EQ(joined->mesh, true);

    test::TlsServer lister(server_cert_, "HTTP/1.1 200 OK\r\n\r\n" + peers);
    // The second server has a port of its own, so its "Host" authority differs from that of the
    // join.
    const std::string list_setting = "https://" + c.host + ":" + std::to_string(lister.port());
    const auto listed = fetch_mesh_peers(list_setting, 9190, "tok");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "b");

    // The same request bytes as over plain HTTP, with the https authority as
    // the "Host".
    const std::string authority = c.host + ":" + std::to_string(server.port());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], join_request(authority, "tok", key, "laptop"));
    EXPECT_EQ(server.server_names(), std::vector<std::string>{c.sni});
    ASSERT_EQ(lister.requests().size(), 1u);
    EXPECT_EQ(lister.requests()[0],
              mesh_peers_request(c.host + ":" + std::to_string(lister.port()), "tok"));
  }
}

// The limit counts the header too: 19 header bytes and kMaxReplySize + 4096 of body come back as
// exactly kMaxReplySize. The excess is cut off and the call still succeeds, so a caller cannot
// take success to mean a complete reply.
TEST_F(Tls, ABigReplyIsBoundLikeThePlainOne) {
  test::PrivateTrust trust(*ca_);
  test::TlsServer server(server_cert_,
                         "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxReplySize + 4096, 'x'));
  const auto reply =
      https_exchange(server.address(), "control.ostrel.test", "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->size(), kMaxReplySize);
}

// Each certificate is wrong in one way, so the reason in the error can be matched exactly. The
// check has to fail during the handshake, before the request with its token is written.
TEST_F(Tls, ServersThatCannotBeTrustedAreRefused) {
  test::PrivateTrust trust(*ca_);
  test::TestCa stranger("some other CA");
  // The name is the right one here, which leaves the unknown issuer as the only ground for
  // refusal.
  const auto untrusted = stranger.issue("untrusted", {"DNS:control.ostrel.test"});
  const auto other_name = ca_->issue("other-name", {"DNS:elsewhere.ostrel.test", "IP:127.0.0.2"});
  const auto no_names = ca_->issue("no-names", {});
  // The host in the subject CN alone (no subject alternative names).
  const auto name_in_cn = ca_->issue("control.ostrel.test", {});

  struct Case {
    std::string what;
    test::IssuedCertificate certificate;
    std::string host;
    std::string reason;
  } cases[] = {
      {"certificate from an unknown authority", untrusted, "control.ostrel.test",
       "certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another name", other_name, "other.ostrel.test",
       "certificate verify failed: hostname mismatch"},
      {"certificate for another address", other_name, "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"certificate without names", no_names, "control.ostrel.test",
       "certificate verify failed: hostname mismatch"},
      {"certificate naming the host only in its subject CN", name_in_cn, "control.ostrel.test",
       "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TlsServer server(c.certificate, "HTTP/1.1 200 OK\r\n\r\n" + record);
    const std::string authority = c.host + ":" + std::to_string(server.port());
    // The host has to resolve and accept the connection first; otherwise the error would begin
    // with "resolve" or "connect" instead of "tls".
    const auto joined = join("https://" + authority, 9190, "tok", key, "laptop");
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), "tls " + authority + ": " + c.reason);
    // Nothing was sent: the token never left.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
  }
}

TEST_F(Tls, APlainHttpAnswerToTheHelloIsRefused) {
  test::PrivateTrust trust(*ca_);
  // The server answers without waiting for a request, since a TLS client sends a hello and no
  // HTTP. The client then finds "HTT" where a TLS record has its type and version, hence the wrong
  // version number.
  testing::LoopbackServer plain(
      testing::replying("HTTP/1.1 200 OK\r\n\r\n" + record).without_reading());
  const std::string authority = "control.ostrel.test:" + std::to_string(plain.port());
  const auto joined = join("https://" + authority, 9190, "tok", key, "laptop");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "tls " + authority + ": handshake failed: wrong version number");
  // A server that resets the connection when the hello arrives.
  testing::LoopbackServer resetting(testing::resetting());
  const std::string reset_at = "control.ostrel.test:" + std::to_string(resetting.port());
  const auto reset = join("https://" + reset_at, 9190, "tok", key, "laptop");
  ASSERT_FALSE(reset.has_value());
  // The system's text for ECONNRESET has to come through, so that a reset can be told from a
  // protocol error.
  EXPECT_EQ(reset.error(), "tls " + reset_at + ": handshake failed: " + os_error_text(ECONNRESET));
}

TEST_F(Tls, TheSystemTrustStoreDoesNotKnowTheTestAuthority) {
  // Without the private trust store, the system's is used: it does not hold
  // the test's authority.
  unsetenv("SSL_CERT_FILE");
  // Either variable would replace the default location of trusted certificates, so both have to
  // go.
  unsetenv("SSL_CERT_DIR");
  test::TlsServer server(server_cert_, "HTTP/1.1 200 OK\r\n\r\n" + record);
  // The host name matches the certificate, so only the missing authority can cause the refusal.
  const auto reply =
      https_exchange(server.address(), "control.ostrel.test", "GET / HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "tls " + server.address() +
                ": certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace ostrel
