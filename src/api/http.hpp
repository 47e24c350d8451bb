// One blocking, one-shot HTTP/1.1 exchange over plain TCP, or over TLS for a
// server setting written as "https://...": the control server's join and
// peer list, and the location lookup, all go through it.
// The caller writes the whole request (with "Connection: close"); the reply is
// everything the server sends until it closes the connection.
//
//   Result<std::string> reply = http_exchange("10.1.2.3:9190", request);
//   if (!reply) return fail(reply.error());     // "connect 10.1.2.3:9190: ..."
//   std::optional<std::string> body = reply_body(*reply);
//
// Nothing in the reply is interpreted: no status, no headers, no chunking.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

class ShutdownFlag;

// The whole connect, from its start until the socket is writable.
inline constexpr std::chrono::seconds kConnectTimeLimit{10};
// Silence allowed between two pieces of the reply.
inline constexpr std::chrono::seconds kReceiveTimeLimit{10};
// The whole exchange, from the name lookup to the reply's last byte, unless
// the caller names another limit: a server that trickles its reply (a byte
// every few seconds, never silent for the receive limit) cannot hold the
// caller for longer.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{20'000};
// A reply is read up to this many bytes; what arrived until then is the
// reply. A broken or hostile server must not make this process (root) grow
// until the system kills it; real replies are a few kilobytes.
inline constexpr std::size_t kMaxReplySize = 16 * 1024 * 1024;

// Address text "host:port" (the host an IPv4 address, a bracketed or bare
// IPv6 address, or a name; each address of a name is tried in turn until one
// takes the connection, within the limit, and a connect error is the first
// address's). Returns the reply, or "" when the reply is not
// valid UTF-8. Errors: "resolve {address}: {error}", "no address for
// {address}", "connect {address}: {error}", "write {address}: {error}".
// Every wait also ends when stop (if given) is set: the error is then
// "resolve {address}: stopped", "connect {address}: stopped" or
// "read {address}: stopped". Past `limit` in all: "resolve {address}: timed
// out after {limit} s", "connect {address}: connection timed out" or
// "read {address}: timed out after {limit} s". The connection carries
// ostrel's own mark when the process may set it (base/socket_mark.hpp), so a
// kill switch lets it out to the control server.
Result<std::string> http_exchange(std::string_view address, std::string_view request,
                                  const ShutdownFlag* stop = nullptr,
                                  std::chrono::milliseconds limit = kExchangeTimeLimit);

// The same over TLS (api/tls.hpp): after the connect, a handshake with the
// server, whose certificate must name tls_host; then the request and reply as
// above, with the same time limits, size bound and stop. One more error:
// "tls {address}: {reason}" ("tls {address}: stopped" after a stop).
Result<std::string> https_exchange(std::string_view address, std::string_view tls_host,
                                   std::string_view request, const ShutdownFlag* stop = nullptr,
                                   std::chrono::milliseconds limit = kExchangeTimeLimit);

// The text after the first CR LF CR LF (possibly empty); none without one.
std::optional<std::string> reply_body(std::string_view reply);

// The candidates for an address text, in the resolver's order: a literal
// socket address as it is, otherwise the host before the last ":" looked up
// with the port after it. Errors (without the "resolve ..." prefix):
// "invalid socket address", "invalid port value",
// "failed to lookup address information: {resolver message}".
// A stop (if given) ends the wait for the resolver with "stopped".
Result<std::vector<SocketAddress>> resolve_address_text(std::string_view address,
                                                        const ShutdownFlag* stop = nullptr);

}  // namespace ostrel
