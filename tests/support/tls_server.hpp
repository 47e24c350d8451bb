// TLS for tests: a certificate authority of the test's own (made with the
// openssl command in a temporary directory), certificates it signs, a trust
// store that holds nothing but that authority, and a scripted TLS server on
// loopback.
//
//   test::TestCa ca;                                   // its own key and certificate
//   auto cert = ca.issue("server", {"DNS:control.test", "IP:127.0.0.1"});
//   test::PrivateTrust trust(ca);                      // SSL_CERT_FILE/SSL_CERT_DIR
//   test::TlsServer server(cert, "HTTP/1.1 200 OK\r\n\r\n{...}");
//   https_exchange(server.address(), "control.test", request);
//   server.request();                                  // what arrived, decrypted
//   server.server_name();                              // the SNI the client sent
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "sys_helpers.hpp"

namespace ostrel::test {

struct IssuedCertificate {
  std::string certificate;  // PEM file
  std::string key;          // PEM file
};

class TestCa {
 public:
  // A new authority; `name` goes into its subject.
  explicit TestCa(const std::string& name = "ostrel test CA");
  // A certificate for the subject alternative names ("DNS:x", "IP:a.b.c.d"),
  // valid from an hour ago for a day.
  IssuedCertificate issue(const std::string& file_name, const std::vector<std::string>& names);
  const std::string& certificate() const { return certificate_; }

 private:
  TempDir dir_;
  std::string certificate_;
  std::string key_;
};

// For its lifetime the process trusts nothing but the authority: OpenSSL's
// SSL_CERT_FILE names its certificate and SSL_CERT_DIR an empty directory.
class PrivateTrust {
 public:
  explicit PrivateTrust(const TestCa& ca);

 private:
  TempDir empty_;
  ScopedEnv file_;
  ScopedEnv dir_;
};

// Accepts on 127.0.0.1:0, does the TLS handshake with the certificate, reads
// one request (header and Content-Length body), sends `reply`, closes; one
// connection after the other until it goes.
class TlsServer {
 public:
  TlsServer(const IssuedCertificate& certificate, std::string reply);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The requests and SNI names of the connections served so far ("" for a
  // connection without SNI).
  std::vector<std::string> requests();
  std::vector<std::string> server_names();

 private:
  void serve();

  IssuedCertificate certificate_;
  std::string reply_;
  UniqueFd listener_;
  UniqueFd stop_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> names_;
  std::thread thread_;
};

}  // namespace ostrel::test
