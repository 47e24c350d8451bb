/*
 * Runs scripted TCP servers on loopback so client code can be tested against exact replies,
 * pauses, resets and stalls. One background thread accepts a connection, plays the script on it,
 * records the bytes it received and only then takes the next one. The recorded requests are the
 * state shared with the test thread, guarded by a mutex and announced through a condition
 * variable. An eventfd is included in the server thread's waits, so destruction can interrupt it
 * at any stage of the script. Two smaller helpers need no thread, because the kernel alone refuses
 * or ignores their clients.
 */
#include "loopback_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::testing {
namespace {

// Binds a TCP socket to address:0; returns it and its port.
UniqueFd bind_any_port(const char* address, std::uint16_t& port) {
  // The zeroed storage leaves the port at 0, which makes the kernel choose a free one, and
  // getsockname() then reads that choice back into the same storage.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(address, ':') != nullptr) {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof(sockaddr_in);
  }
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    throw std::runtime_error("bind " + std::string(address) + ": " + std::strerror(errno));
  socklen_t got = sizeof storage;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &got);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return fd;
}

std::string loopback_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Content-Length of a request header, 0 without one.
std::size_t content_length(const std::string& header) {
  // Header names are case-insensitive, so the search runs on a lowered copy. The leading line
  // break ties the match to the start of a line, which keeps a name such as X-Content-Length from
  // matching.
  std::string lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The search text is 17 characters long, so parsing starts right after the colon. strtoul skips
  // the blank and stops at the line break: "content-length: 12" gives 12.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has
// already closed into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackServer::LoopbackServer(ServerScript script, const char* bind_address)
    : script_(std::move(script)), bind_address_(bind_address) {
  listener_ = bind_any_port(bind_address, port_);
  if (listen(listener_.get(), 16) != 0) throw std::runtime_error("listen failed");
  // The eventfd must exist before the thread starts, since serve() polls it from its first wait.
  // Listening has also begun by then, so a client can connect as soon as the constructor returns.
  stop_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so after this one write it stays readable and each later wait in
  // the server thread sees it too. The join must finish before the members that thread uses are
  // destroyed.
  [[maybe_unused]] const auto written = write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string LoopbackServer::address() const {
  if (bind_address_.find(':') != std::string::npos)
    return "[" + bind_address_ + "]:" + std::to_string(port_);
  return bind_address_ + ":" + std::to_string(port_);
}

std::string LoopbackServer::request() {
  std::unique_lock lock(mutex_);
  // The predicate covers a request recorded before this call as well as spurious wakeups.
  recorded_.wait_for(lock, std::chrono::seconds(30), [this] { return !requests_.empty(); });
  return requests_.empty() ? std::string() : requests_.front();
}

std::vector<std::string> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackServer::wait_readable(int fd, int timeout_ms) {
  pollfd watch[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  while (true) {
    const int ready = poll(watch, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error also gives false, so callers treat these like a stop.
    if (ready <= 0) return false;
    // The stop wins when both descriptors are ready. Otherwise the result is true even if `fd`
    // only reports a hangup or an error, which the caller's next recv or accept then meets.
    return (watch[1].revents & POLLIN) == 0;
  }
}

void LoopbackServer::serve() {
  while (wait_readable(listener_.get(), -1)) {
    // The connection closes at the end of each pass, after handle() has recorded its request.
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    handle(connection.get());
  }
}

void LoopbackServer::handle(int connection) {
  std::string request;
  if (script_.reset) {
    // After the first bytes, so that the client is past its connect.
    char buffer[4096];
    if (wait_readable(connection, 10000)) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got > 0) request.append(buffer, static_cast<std::size_t>(got));
    }
    const linger abort{1, 0};
    // With a linger time of zero, the close in serve() sends a reset instead of the normal
    // shutdown.
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    if (script_.read_request) {
      char buffer[4096];
      // The needed size is unknown until the blank line arrives, so the largest value keeps the
      // loop reading.
      std::size_t wanted = std::string::npos;
      while (request.size() < wanted) {
        // The 10 seconds apply to each wait for more bytes, not to the whole request.
        if (!wait_readable(connection, 10000)) break;
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const auto end = request.find("\r\n\r\n");
        // The substring keeps the line break of the last header line. With the blank line found at
        // 50 and a Content-Length of 5, reading goes on until 59 bytes are there.
        if (end != std::string::npos) wanted = end + 4 + content_length(request.substr(0, end + 2));
      }
    }
    bool sending = send_all(connection, script_.reply);
    for (const auto& [pause, piece] : script_.more) {
      if (!sending) break;
      // Sleeps the pause unless the server stops first.
      pollfd watch{stop_.get(), POLLIN, 0};
      // Zero means the full pause elapsed; any other result ends the script early.
      if (poll(&watch, 1, static_cast<int>(pause.count())) != 0) break;
      sending = send_all(connection, piece);
    }
    if (script_.hold_open) {
      char buffer[4096];
      while (wait_readable(connection, -1)) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        // Bytes that arrive after the reply are added to the same recorded request.
        request.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  recorded_.notify_all();
}

// Holding the socket keeps the port bound, and as listen() is not called, the kernel rejects
// connects to it.
RefusingPort::RefusingPort() { socket = bind_any_port("127.0.0.1", port); }

std::string RefusingPort::address() const { return loopback_text(port); }

SilentListener::SilentListener() {
  listener = bind_any_port("127.0.0.1", port);
  if (::listen(listener.get(), 0) != 0) throw std::runtime_error("listen failed");
  // One completed connection fills a queue of length 0 (the kernel allows
  // one more than the backlog); nobody ever accepts it.
  filler = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("filler connect failed");
  // Let the handshake's last step reach the listener's queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string SilentListener::address() const { return loopback_text(port); }

}  // namespace ostrel::testing
