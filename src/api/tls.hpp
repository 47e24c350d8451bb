// TLS over a connected TCP socket, for a server setting written as
// "https://host[:port]". The server's certificate must chain to the system's
// trust store and name the host; the host name also goes out as SNI (an IP
// address is checked against the certificate's IP entries and sent without
// SNI). TLS 1.2 is the oldest version accepted.
//
//   Result<TlsStream> tls = TlsStream::start(fd, "vpn.example.net");
//   if (!tls) return fail("tls " + address + ": " + tls.error());
//   // "tls vpn.example.net:443: certificate verify failed: hostname mismatch"
//   tls->write_all(request);
//   Result<std::size_t> got = tls->read(buffer);   // 0: the reply has ended
//
// The trust store is OpenSSL's default one (on Debian /etc/ssl/certs, filled
// by ca-certificates). OpenSSL's own SSL_CERT_FILE and SSL_CERT_DIR variables
// replace it; the tests use them to trust nothing but their own CA.
//
// Reads and the handshake wait as long as the socket's receive time limit
// (SO_RCVTIMEO) lets them; a wait that runs out is an error. The socket is
// borrowed: the caller closes it after the stream is gone. Writes to a peer
// that has gone raise SIGPIPE unless it is ignored (the program's entry
// ignores it).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace ostrel {

class TlsStream {
 public:
  // The handshake. Errors, without the "tls {address}: " the exchange puts
  // before them:
  //   "certificate verify failed: {reason}" (untrusted, expired, or not
  //     naming the host: "hostname mismatch", "IP address mismatch"),
  //   "handshake failed: {reason}" (e.g. "wrong version number" when the
  //     server answers in plain HTTP, "connection closed by the server"),
  //   "handshake timed out", "set-up failed: {reason}".
  static Result<TlsStream> start(int fd, std::string_view host);

  // Every byte, or "{reason}" of the failure.
  Result<void> write_all(std::string_view bytes);

  // Up to buffer.size() bytes; 0 once the server has ended the stream (with
  // or without a closing alert). Errors: "timed out", "{reason}".
  Result<std::size_t> read(std::span<char> buffer);

 private:
  struct FreeContext {
    void operator()(ssl_ctx_st* context) const;
  };
  struct FreeSession {
    void operator()(ssl_st* session) const;
  };
  TlsStream() = default;

  std::unique_ptr<ssl_ctx_st, FreeContext> context_;
  std::unique_ptr<ssl_st, FreeSession> session_;
};

}  // namespace ostrel
