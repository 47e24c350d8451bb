/*
 * Builds throwaway certificates with the openssl command and serves one fixed reply over TLS from
 * a background thread. The constructor binds and listens before it starts the thread, so a client
 * may connect as soon as it returns. The thread handles one connection at a time and records each
 * decrypted request and SNI name under the mutex that the two getters take as well. The destructor
 * signals an eventfd that the thread polls beside the listener, then joins.
 */
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ostrel::test {
namespace {

void openssl(const std::string& arguments) { shell("openssl " + arguments + " 2>/dev/null"); }

std::size_t content_length(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps the match to the start of a header line. The pattern is 17
  // characters long and strtoul skips the blank after it, so "\r\nContent-Length: 12" gives 12.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  certificate_ = dir_.file("ca.pem");
  key_ = dir_.file("ca.key");
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
          "' -keyout " + key_ + " -out " + certificate_ +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
}

IssuedCertificate TestCa::issue(const std::string& file_name, const std::vector<std::string>& names) {
  std::string alt;
  for (const auto& n : names) alt += (alt.empty() ? "" : ",") + n;
  IssuedCertificate issued{dir_.file(file_name + ".pem"), dir_.file(file_name + ".key")};
  const std::string request = dir_.file(file_name + ".csr");
  openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + file_name +
          "' -keyout " + issued.key + " -out " + request +
          (alt.empty() ? "" : " -addext subjectAltName=" + alt));
  // Without -copy_extensions the signed certificate would lack the alternative names, which stand
  // only in the request.
  openssl("x509 -req -in " + request + " -CA " + certificate_ + " -CAkey " + key_ +
          " -CAcreateserial -days 1 -copy_extensions copy -out " + issued.certificate);
  return issued;
}

PrivateTrust::PrivateTrust(const TestCa& ca)
    : file_("SSL_CERT_FILE", ca.certificate()), dir_("SSL_CERT_DIR", empty_.path()) {}

TlsServer::TlsServer(const IssuedCertificate& certificate, std::string reply)
    : certificate_(certificate), reply_(std::move(reply)) {
  // A client that hangs up early would otherwise end the whole test process when SSL_write reaches
  // its closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0)
    throw std::runtime_error("TlsServer: bind or listen failed");
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the port the kernel picked has to be read back.
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stop_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  // An eventfd takes writes of exactly eight bytes. Nobody reads the counter back, so it stays
  // readable until the thread looks.
  const std::uint64_t one = 1;
  (void)!write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<std::string> TlsServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TlsServer::server_names() {
  std::lock_guard lock(mutex_);
  return names_;
}

void TlsServer::serve() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(context, certificate_.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "TlsServer: cannot load " << certificate_.certificate;
    SSL_CTX_free(context);
    return;
  }
  while (true) {
    pollfd watch[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) continue;
    // Tested before accepting, so connections still queued at shutdown are dropped. One already in
    // progress is finished first.
    if (watch[1].revents != 0) break;
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    const timeval limit{5, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* session = SSL_new(context);
    SSL_set_fd(session, connection.get());
    if (SSL_accept(session) == 1) {
      const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
      std::string request;
      char buffer[4096];
      while (true) {
        const auto end = request.find("\r\n\r\n");
        // With the blank line at offset 100 and a Content-Length of 20, the request is complete at
        // 124 bytes.
        if (end != std::string::npos && request.size() >= end + 4 + content_length(request)) break;
        const int got = SSL_read(session, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // Stored before the reply goes out, so a client that has its reply finds its request
        // recorded. Both lists grow together, and a failed handshake adds to neither.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        names_.push_back(name != nullptr ? name : "");
      }
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        const int n =
            SSL_write(session, reply_.data() + sent,
                      static_cast<int>(std::min<std::size_t>(reply_.size() - sent, 1 << 16)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(session);
    }
    ERR_clear_error();
    // SSL_free leaves the descriptor open; the UniqueFd closes it at the end of this pass.
    SSL_free(session);
  }
  SSL_CTX_free(context);
}

}  // namespace ostrel::test
