// What a control server sends, over plain TCP and over TLS. The first byte
// chooses the mode; the rest is the server's side:
//
// 0: plain HTTP. A loopback server (a thread of this program) answers the
//    exchange with the bytes, in pieces whose sizes the input gives, then
//    closes. The reply must be exactly the bytes when they are UTF-8 and ""
//    otherwise; reply_body must find what follows the first blank line.
// 1: the bytes as a TLS server's first flight: the handshake must fail with
//    one of its documented errors, never hang or crash.
// 2: a real TLS server (this program's, with a certificate made at start and
//    trusted through SSL_CERT_FILE) that the client's waits drive: after the
//    handshake it sends the bytes as application data in pieces, then ends
//    with a closing alert, a bare close, or garbage. The stream must give
//    back exactly the bytes, then 0, or an error for the garbage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "api/tls.hpp"
#include "base/utf8.hpp"

namespace {

using namespace ostrel;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The reply as the server sends it: pieces of the given sizes.
struct Plan {
  std::string bytes;
  std::vector<std::size_t> pieces;
};

Plan make_plan(std::string_view input) {
  // [piece count n][n piece sizes][bytes...]
  Plan plan;
  if (input.empty()) return plan;
  const std::size_t n = static_cast<std::uint8_t>(input[0]) % 8;
  input.remove_prefix(1);
  for (std::size_t i = 0; i < n && !input.empty(); ++i) {
    plan.pieces.push_back(1 + static_cast<std::uint8_t>(input[0]));
    input.remove_prefix(1);
  }
  plan.bytes = input;
  return plan;
}

template <typename Send>
void send_pieces(const Plan& plan, Send send) {
  std::size_t at = 0, piece = 0;
  while (at < plan.bytes.size()) {
    std::size_t n = plan.bytes.size() - at;
    if (piece < plan.pieces.size()) n = std::min(n, plan.pieces[piece++]);
    send(std::string_view(plan.bytes).substr(at, n));
    at += n;
  }
}

// --- plain HTTP --------------------------------------------------------------

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      broken("no loopback listener");
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::thread([this] { serve(); }).detach();
  }
  const std::string& address() const { return address_; }
  void set(Plan plan) {
    std::lock_guard guard(lock_);
    plan_ = std::move(plan);
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Plan plan;
      {
        std::lock_guard guard(lock_);
        plan = plan_;
      }
      // The whole request first (it ends with a blank line).
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      send_pieces(plan, [&](std::string_view piece) {
        (void)::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
      });
      ::close(client);
    }
  }
  int listener_ = -1;
  std::string address_;
  std::mutex lock_;
  Plan plan_;
};

void plain_http(std::string_view input) {
  static LoopbackServer server;
  Plan plan = make_plan(input);
  const std::string sent = plan.bytes;
  server.set(std::move(plan));
  const auto reply = http_exchange(server.address(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  if (!reply) broken("exchange failed:", reply.error());
  const std::string expected = is_valid_utf8(sent) ? sent : std::string();
  if (*reply != expected) broken("the reply is not what the server sent");
  const auto body = reply_body(*reply);
  const std::size_t blank = reply->find("\r\n\r\n");
  if (body.has_value() != (blank != std::string::npos))
    broken("reply_body and the blank line disagree");
  if (body && *body != reply->substr(blank + 4))
    broken("reply_body is not what follows the blank line");
}

// --- TLS ---------------------------------------------------------------------

constexpr const char* kHost = "control.fuzz.test";

struct SocketPair {
  int client = -1, server = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      broken("socketpair");
    client = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    ::close(client);
    if (server >= 0) ::close(server);
  }
};

// A waiter that never waits long: the server's bytes are all there already
// (mode 1) or the server runs inside it (mode 2).
WaitResult poll_briefly(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 100) > 0 ? WaitResult::Ready : WaitResult::TimedOut;
}

bool known_handshake_error(const std::string& error) {
  return error.starts_with("handshake failed: ") ||
         error.starts_with("certificate verify failed: ") || error == "handshake timed out";
}

void tls_first_flight(std::string_view input) {
  SocketPair pair;
  if (::send(pair.server, input.data(), input.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(input.size()))
    return;
  ::shutdown(pair.server, SHUT_WR);
  const int fd = pair.client;
  auto stream = TlsStream::start(fd, kHost, [fd](short events) { return poll_briefly(fd, events); });
  if (stream) broken("a handshake with made-up bytes succeeded");
  if (!known_handshake_error(stream.error())) broken("unexpected handshake error:", stream.error());
}

// The server's key and certificate, made once; the client trusts it through
// SSL_CERT_FILE (and an empty SSL_CERT_DIR).
struct ServerIdentity {
  SSL_CTX* context = nullptr;
  ServerIdentity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) broken("no key");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    const std::string san = std::string("DNS:") + kHost;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (extension == nullptr) broken("no extension");
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, key, EVP_sha256()) == 0) broken("cannot sign");
    char file[] = "/tmp/ostrel-http-fuzz-ca.XXXXXX";
    const int fd = ::mkstemp(file);
    FILE* out = fdopen(fd, "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    char dir[] = "/tmp/ostrel-http-fuzz-dir.XXXXXX";
    if (::mkdtemp(dir) == nullptr) broken("mkdtemp");
    ::setenv("SSL_CERT_FILE", file, 1);
    ::setenv("SSL_CERT_DIR", dir, 1);
    context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

// The server's side, one step each time the client would wait.
struct TlsServer {
  SSL* session;
  const Plan& plan;
  std::uint8_t ending;  // 0: closing alert, 1: bare close, 2: garbage, then close
  std::size_t at = 0, piece = 0;
  bool ended = false;

  TlsServer(SSL_CTX* context, int fd, const Plan& plan, std::uint8_t ending)
      : session(SSL_new(context)), plan(plan), ending(ending) {
    SSL_set_fd(session, fd);
    SSL_set_accept_state(session);
  }
  ~TlsServer() { SSL_free(session); }

  void step(int fd) {
    if (ended) return;
    if (!SSL_is_init_finished(session)) {
      (void)SSL_do_handshake(session);
      if (!SSL_is_init_finished(session)) return;
    }
    // The request the client wrote, whenever it comes.
    char sink[4096];
    while (SSL_read(session, sink, sizeof sink) > 0) {
    }
    if (at < plan.bytes.size()) {
      std::size_t n = plan.bytes.size() - at;
      if (piece < plan.pieces.size()) n = std::min(n, plan.pieces[piece]);
      const int written = SSL_write(session, plan.bytes.data() + at, static_cast<int>(n));
      if (written > 0) {
        at += static_cast<std::size_t>(written);
        ++piece;
      }
      return;
    }
    ended = true;
    if (ending == 0) (void)SSL_shutdown(session);
    if (ending == 2) (void)::send(fd, "\x17\x03\x03\x00\x05hello", 10, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
};

void tls_stream(const ServerIdentity& identity, std::string_view input) {
  if (input.empty()) return;
  const std::uint8_t ending = static_cast<std::uint8_t>(input[0]) % 3;
  const Plan plan = make_plan(input.substr(1));
  SocketPair pair;
  TlsServer server(identity.context, pair.server, plan, ending);
  const int fd = pair.client, server_fd = pair.server;
  const auto waiter = [&server, fd, server_fd](short events) {
    server.step(server_fd);
    return poll_briefly(fd, events);
  };
  auto stream = TlsStream::start(fd, kHost, waiter);
  if (!stream) {
    ERR_print_errors_fp(stderr);
    broken("the handshake with a trusted server failed:", stream.error());
  }
  if (!stream->write_all("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")) broken("write failed");
  std::string got;
  char buffer[16 * 1024];
  for (int reads = 0;; ++reads) {
    if (reads > 100000) broken("the stream never ends");
    const auto n = stream->read({buffer, sizeof buffer});
    if (!n) {
      if (ending != 2) broken("the stream failed:", n.error());
      break;
    }
    if (*n == 0) {
      if (ending == 2) broken("garbage after the data ended the stream cleanly");
      break;
    }
    got.append(buffer, *n);
  }
  if (got != plan.bytes.substr(0, got.size()) || (ending != 2 && got.size() != plan.bytes.size()))
    broken("the stream did not give back what the server sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The trust store is the server's certificate alone in every mode (loading
  // the system's takes most of a second per handshake under the sanitizers).
  static ServerIdentity identity;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: plain_http(input); break;
    case 1: tls_first_flight(input); break;
    case 2: tls_stream(identity, input); break;
  }
  return 0;
}
