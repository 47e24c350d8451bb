#include "api/http.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "api/tls.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace {

// Decimal 0..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

Result<void> set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(last_os_error_text());
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return fail(last_os_error_text());
  return {};
}

// A connected stream socket, or the error text of the failed step.
Result<UniqueFd> connect_within_limit(const SocketAddress& target) {
  UniqueFd fd(socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error_text());

  if (auto on = set_nonblocking(fd.get(), true); !on) return fail(on.error());
  const int started = connect(fd.get(), target.sockaddr_ptr(), target.length);
  const int connect_errno = errno;
  if (auto off = set_nonblocking(fd.get(), false); !off) return fail(off.error());
  if (started == 0) return fd;
  if (connect_errno != EINPROGRESS) return fail(os_error_text(connect_errno));

  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= connect_time_limit) return fail("connection timed out");
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(connect_time_limit - elapsed).count();
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, INT_MAX));

    pollfd watch{fd.get(), POLLOUT, 0};
    const int ready = poll(&watch, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (ready == 0) continue;
    if ((watch.revents & (POLLHUP | POLLERR)) != 0) {
      int pending = 0;
      socklen_t length = sizeof pending;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) < 0)
        return fail(last_os_error_text());
      if (pending != 0) return fail(os_error_text(pending));
      return fail("no error set after POLLHUP");
    }
    return fd;
  }
}

// The bytes of one exchange travel over the socket itself or over TLS on it.
struct Stream {
  int fd = -1;
  TlsStream* tls = nullptr;
};

Result<void> send_all(const Stream& stream, std::string_view bytes) {
  if (stream.tls != nullptr) return stream.tls->write_all(bytes);
  while (!bytes.empty()) {
    const ssize_t sent = send(stream.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (sent == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// One piece of the reply: its length, 0 at the end of the stream, none when
// the receive failed (the time limit included).
std::optional<std::size_t> receive_some(const Stream& stream, char* buffer, std::size_t size) {
  if (stream.tls != nullptr) {
    const auto got = stream.tls->read({buffer, size});
    if (!got) return std::nullopt;
    return *got;
  }
  while (true) {
    const ssize_t got = recv(stream.fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
}

void set_receive_time_limit(int fd) {
  const timeval limit{static_cast<time_t>(receive_time_limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // best effort
}

// Until the peer closes, a receive fails (the time limit included), or the
// size bound is reached.
std::string receive_all(const Stream& stream) {
  std::string reply;
  std::vector<char> chunk(64 * 1024);
  while (reply.size() < max_reply_size) {
    const std::size_t wanted = std::min(chunk.size(), max_reply_size - reply.size());
    const auto got = receive_some(stream, chunk.data(), wanted);
    if (!got || *got == 0) break;
    reply.append(chunk.data(), *got);
  }
  return reply;
}

// The exchange, over TLS when tls_host is given.
Result<std::string> exchange(std::string_view address, std::string_view request,
                             std::optional<std::string_view> tls_host) {
  const std::string subject(address);
  const auto candidates = resolve_address_text(address);
  if (!candidates) return fail("resolve " + subject + ": " + candidates.error());
  // Only the first candidate is ever tried, even when its connect fails.
  if (candidates->empty()) return fail("no address for " + subject);

  auto fd = connect_within_limit(candidates->front());
  if (!fd) return fail("connect " + subject + ": " + fd.error());

  Stream stream{fd->get(), nullptr};
  std::optional<TlsStream> tls;
  if (tls_host) {
    // The handshake waits for the server like any receive.
    set_receive_time_limit(fd->get());
    auto started = TlsStream::start(fd->get(), *tls_host);
    if (!started) return fail("tls " + subject + ": " + started.error());
    tls.emplace(std::move(*started));
    stream.tls = &*tls;
  }
  if (auto sent = send_all(stream, request); !sent)
    return fail("write " + subject + ": " + sent.error());

  set_receive_time_limit(fd->get());
  std::string reply = receive_all(stream);
  if (!is_valid_utf8(reply)) return std::string();
  return reply;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_address_text(std::string_view address) {
  if (const auto literal = parse_socket_address(address)) return std::vector{*literal};

  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const std::string host(address.substr(0, colon));
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return fail("invalid port value");

  // A name with a NUL byte cannot be passed on; no system knows such a name.
  if (host.find('\0') != std::string::npos)
    return fail(std::string("failed to lookup address information: ") + gai_strerror(EAI_NONAME));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList results;
  if (const int status = getaddrinfo(host.c_str(), nullptr, &hints, &results.head); status != 0)
    return fail(std::string("failed to lookup address information: ") + gai_strerror(status));

  std::vector<SocketAddress> candidates;
  for (const addrinfo* entry = results.head; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    candidates.push_back(SocketAddress::from_sockaddr(entry->ai_addr, entry->ai_addrlen).with_port(*port));
  }
  return candidates;
}

Result<std::string> http_exchange(std::string_view address, std::string_view request) {
  return exchange(address, request, std::nullopt);
}

Result<std::string> https_exchange(std::string_view address, std::string_view tls_host,
                                   std::string_view request) {
  return exchange(address, request, tls_host);
}

std::optional<std::string> reply_body(std::string_view reply) {
  const auto end_of_header = reply.find("\r\n\r\n");
  if (end_of_header == std::string_view::npos) return std::nullopt;
  return std::string(reply.substr(end_of_header + 4));
}

}  // namespace ostrel
