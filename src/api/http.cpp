#include "api/http.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "api/tls.hpp"
#include "api/wait.hpp"
#include "base/decimal.hpp"
#include "base/os_error.hpp"
#include "base/socket_mark.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kStopped = "stopped";

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// One name lookup, shared by the caller and the thread that runs it, so a
// stop can end the wait while the resolver is still asking (the thread then
// finishes on its own and drops its share).
struct NameLookup {
  std::string host;
  int status = 0;
  AddrInfoList results;
  UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

void look_up(NameLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  lookup.status = getaddrinfo(lookup.host.c_str(), nullptr, &hints, &lookup.results.head);
}

using TimePoint = std::chrono::steady_clock::time_point;

// The time an exchange may take in all, as its error names it.
std::string took_too_long(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  char text[48];
  std::snprintf(text, sizeof text, "timed out after %g s", seconds);
  return text;
}

// Runs the lookup, on a thread of its own when there is a stop to watch;
// "timed out" when the deadline passes first.
Result<void> run_lookup(const std::shared_ptr<NameLookup>& lookup, const ShutdownFlag* stop,
                        TimePoint deadline = TimePoint::max()) {
  if (stop == nullptr || !lookup->done) {
    look_up(*lookup);
    return {};
  }
  try {
    std::thread([lookup] {
      look_up(*lookup);
      const std::uint64_t one = 1;
      (void)!::write(lookup->done.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    look_up(*lookup);
    return {};
  }
  while (true) {
    switch (wait_for_fd(lookup->done.get(), POLLIN, deadline, stop)) {
      case WaitResult::Ready: return {};
      case WaitResult::Stopped: return fail(std::string(kStopped));
      case WaitResult::TimedOut:
        if (std::chrono::steady_clock::now() >= deadline) return fail("timed out");
        break;
      case WaitResult::Failed: break;  // wait again: the resolver has limits of its own
    }
  }
}

Result<void> set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(last_os_error_text());
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return fail(last_os_error_text());
  return {};
}

// A connected stream socket, or the error text of the failed step.
Result<UniqueFd> connect_within_limit(const SocketAddress& target, const ShutdownFlag* stop,
                                      TimePoint overall) {
  UniqueFd fd(socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error_text());
  // Before the SYN: the kill switch lets out only marked packets. Without the
  // capability to mark, the connection goes on unmarked (base/socket_mark.hpp).
  (void)mark_own_socket(fd.get());

  if (auto on = set_nonblocking(fd.get(), true); !on) return fail(on.error());
  const int started = connect(fd.get(), target.sockaddr_ptr(), target.length);
  const int connect_errno = errno;
  if (auto off = set_nonblocking(fd.get(), false); !off) return fail(off.error());
  if (started == 0) return fd;
  if (connect_errno != EINPROGRESS) return fail(os_error_text(connect_errno));

  const auto deadline = std::min(std::chrono::steady_clock::now() + kConnectTimeLimit, overall);
  switch (wait_for_fd(fd.get(), POLLOUT, deadline, stop)) {
    case WaitResult::Ready: break;
    case WaitResult::TimedOut: return fail("connection timed out");
    case WaitResult::Stopped: return fail(std::string(kStopped));
    case WaitResult::Failed: return fail(last_os_error_text());
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) < 0)
    return fail(last_os_error_text());
  if (pending != 0) return fail(os_error_text(pending));
  return fd;
}

// The bytes of one exchange travel over the socket itself or over TLS on it.
struct Stream {
  int fd = -1;
  TlsStream* tls = nullptr;
  TimePoint deadline = TimePoint::max();  // of the whole exchange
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
// the receive failed or the silence outlasted the time limit; "stopped"
// when the stop came first.
Result<std::optional<std::size_t>> receive_some(const Stream& stream, char* buffer,
                                                std::size_t size, const ShutdownFlag* stop) {
  if (stream.tls != nullptr) {
    // The stream waits through its own waiter (see exchange).
    const auto got = stream.tls->read({buffer, size});
    if (!got && got.error() == kStopped) return fail(std::string(kStopped));
    if (!got) return std::optional<std::size_t>();
    return std::optional<std::size_t>(*got);
  }
  while (true) {
    const auto deadline =
        std::min(std::chrono::steady_clock::now() + kReceiveTimeLimit, stream.deadline);
    const WaitResult waited = wait_for_fd(stream.fd, POLLIN, deadline, stop);
    if (waited == WaitResult::Stopped) return fail(std::string(kStopped));
    if (waited != WaitResult::Ready) return std::optional<std::size_t>();
    const ssize_t got = recv(stream.fd, buffer, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::optional<std::size_t>();
    return std::optional<std::size_t>(static_cast<std::size_t>(got));
  }
}

// Until the peer closes, a receive fails, a silence outlasts the time limit,
// or the size bound is reached; a stop ends it with "stopped" instead, and
// the exchange's deadline with "timed out".
Result<std::string> receive_all(const Stream& stream, const ShutdownFlag* stop) {
  std::string reply;
  // One TLS record's worth: a TLS read returns no more, and every byte of
  // this buffer becomes resident memory that outlives the exchange.
  std::vector<char> chunk(16 * 1024);
  while (reply.size() < kMaxReplySize) {
    const std::size_t wanted = std::min(chunk.size(), kMaxReplySize - reply.size());
    const auto got = receive_some(stream, chunk.data(), wanted, stop);
    if (!got) return fail(got.error());
    if (std::chrono::steady_clock::now() >= stream.deadline) return fail("timed out");
    if (!*got || **got == 0) break;
    reply.append(chunk.data(), **got);
  }
  return reply;
}

Result<std::vector<SocketAddress>> resolve_with_deadline(std::string_view address,
                                                         const ShutdownFlag* stop,
                                                         TimePoint deadline);

// The exchange, over TLS when tls_host is given.
Result<std::string> exchange(std::string_view address, std::string_view request,
                             std::optional<std::string_view> tls_host, const ShutdownFlag* stop,
                             std::chrono::milliseconds limit) {
  const std::string subject(address);
  const TimePoint deadline = std::chrono::steady_clock::now() + limit;
  // "timed out" from any step: the exchange's deadline passed.
  const auto said = [&](const std::string& error) {
    return error == "timed out" ? took_too_long(limit) : error;
  };
  const auto candidates = resolve_with_deadline(address, stop, deadline);
  if (!candidates) return fail("resolve " + subject + ": " + said(candidates.error()));
  if (candidates->empty()) return fail("no address for " + subject);

  // Each address of the name in turn, until one takes the connection or the
  // exchange's time is up; the error is the first address's.
  Result<UniqueFd> fd = fail(std::string("no address"));
  std::optional<std::string> first_error;
  for (const SocketAddress& candidate : *candidates) {
    fd = connect_within_limit(candidate, stop, deadline);
    if (fd) break;
    if (!first_error) first_error = fd.error();
    if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!fd) return fail("connect " + subject + ": " + first_error.value_or(fd.error()));

  Stream stream{fd->get(), nullptr, deadline};
  std::optional<TlsStream> tls;
  if (tls_host) {
    // TLS works on the non-blocking socket and waits, like any receive, up
    // to the receive time limit for each step of the server, or a stop.
    if (auto on = set_nonblocking(fd->get(), true); !on)
      return fail("tls " + subject + ": " + on.error());
    const int socket = fd->get();
    auto started = TlsStream::start(socket, *tls_host, [socket, stop, deadline](short events) {
      return wait_for_fd(socket, events,
                         std::min(std::chrono::steady_clock::now() + kReceiveTimeLimit, deadline),
                         stop);
    });
    if (!started) return fail("tls " + subject + ": " + started.error());
    tls.emplace(std::move(*started));
    stream.tls = &*tls;
  }
  if (auto sent = send_all(stream, request); !sent)
    return fail("write " + subject + ": " + sent.error());

  Result<std::string> reply = receive_all(stream, stop);
  if (!reply) return fail("read " + subject + ": " + said(reply.error()));
  if (!is_valid_utf8(*reply)) return std::string();
  return reply;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_address_text(std::string_view address,
                                                        const ShutdownFlag* stop) {
  return resolve_with_deadline(address, stop, TimePoint::max());
}

namespace {

Result<std::vector<SocketAddress>> resolve_with_deadline(std::string_view address,
                                                         const ShutdownFlag* stop,
                                                         TimePoint deadline) {
  if (const auto literal = parse_socket_address(address)) return std::vector{*literal};

  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const std::string host(address.substr(0, colon));
  const auto port = parse_decimal(address.substr(colon + 1), 65535);
  if (!port) return fail("invalid port value");

  // A name with a NUL byte cannot be passed on; no system knows such a name.
  if (host.find('\0') != std::string::npos)
    return fail(std::string("failed to lookup address information: ") + gai_strerror(EAI_NONAME));

  auto lookup = std::make_shared<NameLookup>();
  lookup->host = host;
  if (Result<void> waited = run_lookup(lookup, stop, deadline); !waited)
    return fail(waited.error());
  if (lookup->status != 0)
    return fail(std::string("failed to lookup address information: ") + gai_strerror(lookup->status));

  std::vector<SocketAddress> candidates;
  for (const addrinfo* entry = lookup->results.head; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    candidates.push_back(
        SocketAddress::from_sockaddr(entry->ai_addr, entry->ai_addrlen).with_port(*port));
  }
  return candidates;
}

}  // namespace

Result<std::string> http_exchange(std::string_view address, std::string_view request,
                                  const ShutdownFlag* stop, std::chrono::milliseconds limit) {
  return exchange(address, request, std::nullopt, stop, limit);
}

Result<std::string> https_exchange(std::string_view address, std::string_view tls_host,
                                   std::string_view request, const ShutdownFlag* stop,
                                   std::chrono::milliseconds limit) {
  return exchange(address, request, tls_host, stop, limit);
}

std::optional<std::string> reply_body(std::string_view reply) {
  const auto end_of_header = reply.find("\r\n\r\n");
  if (end_of_header == std::string_view::npos) return std::nullopt;
  return std::string(reply.substr(end_of_header + 4));
}

}  // namespace ostrel
