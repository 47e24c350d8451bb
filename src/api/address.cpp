#include "api/address.hpp"

#include <netinet/in.h>

#include "api/http.hpp"

namespace ostrel {
namespace {

// The address alone at the WireGuard port (for IPv6 without flow
// information or scope).
SocketAddress at_wireguard_port(const SocketAddress& address) {
  SocketAddress out = address.with_port(wireguard_port);
  if (out.family() == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_flowinfo = 0;
    in6->sin6_scope_id = 0;
  }
  return out;
}

}  // namespace

std::string control_address(std::string_view server, std::uint16_t control_port) {
  std::string host;
  if (const auto literal = parse_socket_address(server)) {
    host = literal->ip_text();
  } else if (const auto colon = server.rfind(':'); colon != std::string_view::npos) {
    host = server.substr(0, colon);
  } else {
    host = server;
  }
  return host + ':' + std::to_string(control_port);
}

Result<SocketAddress> resolve_server_endpoint(std::string_view server, const ShutdownFlag* stop) {
  if (const auto literal = parse_socket_address(server)) return at_wireguard_port(*literal);

  std::string lookup(server);
  if (lookup.find(':') == std::string::npos) lookup += ':' + std::to_string(wireguard_port);
  const auto candidates = resolve_address_text(lookup, stop);
  if (!candidates) return fail("resolve " + lookup + ": " + candidates.error());
  if (candidates->empty()) return fail("no address for " + lookup);
  return at_wireguard_port(candidates->front());
}

}  // namespace ostrel
