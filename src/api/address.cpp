#include "api/address.hpp"

#include <netinet/in.h>

#include "api/http.hpp"
#include "base/decimal.hpp"

namespace ostrel {
namespace {

// The address alone at the WireGuard port (for IPv6 without flow
// information or scope).
SocketAddress at_kWireGuardPort(const SocketAddress& address) {
  SocketAddress out = address.with_port(kWireGuardPort);
  if (out.family() == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_flowinfo = 0;
    in6->sin6_scope_id = 0;
  }
  return out;
}

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::uint16_t kHttpsPort = 443;

struct HttpsServer {
  std::string host;       // IPv6 without brackets
  std::string authority;  // "{host}:{port}", IPv6 in brackets
};

bool has_https_scheme(std::string_view server) {
  if (server.size() < kHttpsScheme.size()) return false;
  for (std::size_t i = 0; i < kHttpsScheme.size(); ++i) {
    char c = server[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttpsScheme[i]) return false;
  }
  return true;
}

// Checks length and characters only. Refusing ':' matters to parse_https_server, which takes a
// colon in the host as the sign of IPv6.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// None when the setting is not the https form; otherwise its parts, or why
// they are not usable.
std::optional<Result<HttpsServer>> parse_https_server(std::string_view server) {
  if (!has_https_scheme(server)) return std::nullopt;
  const auto invalid = [&](const std::string& reason) -> std::optional<Result<HttpsServer>> {
    return fail("invalid server setting '" + std::string(server) + "': " + reason);
  };
  std::string_view rest = server.substr(kHttpsScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos)
    return invalid("only https://host or https://host:port is accepted");

  HttpsServer out;
  std::string_view port_text;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid("missing ']'");
    const std::string_view inside = rest.substr(1, close - 1);
    if (!parse_ipv6_address(inside)) return invalid("invalid IPv6 address");
    out.host = std::string(inside);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid text after ']'");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      has_port = true;
    }
    if (out.host.empty()) return invalid("no host");
    if (!is_host_name(out.host)) return invalid("invalid host");
  }

  std::uint32_t port = kHttpsPort;
  if (has_port) {
    // Digits only: no sign, and no more than five of them.
    if (port_text.starts_with('+') || port_text.size() > 5) return invalid("invalid port");
    const auto number = parse_decimal(port_text, 65535);
    if (!number || *number == 0) return invalid("invalid port");
    port = static_cast<std::uint32_t>(*number);
  }
  const bool v6 = out.host.find(':') != std::string::npos;
  out.authority = (v6 ? "[" + out.host + "]" : out.host) + ":" + std::to_string(port);
  return out;
}

}  // namespace

Result<ControlTarget> control_target(std::string_view server, std::uint16_t control_port) {
  // Two layers to unwrap: an empty optional means a plain setting, a failed Result inside it means
  // an https setting that must be reported, not retried as plain.
  const auto https = parse_https_server(server);
  if (!https) return ControlTarget{control_address(server, control_port), std::nullopt};
  if (!*https) return fail(https->error());
  return ControlTarget{(*https)->authority, (*https)->host};
}

Result<std::string> control_exchange(const ControlTarget& target, std::string_view request,
                                     const ShutdownFlag* stop, std::chrono::milliseconds limit) {
  if (target.tls_host)
    return https_exchange(target.address, *target.tls_host, request, stop, limit);
  return http_exchange(target.address, request, stop, limit);
}

std::string server_host_setting(std::string_view server) {
  const auto https = parse_https_server(server);
  // An invalid https setting comes back unchanged, like a plain one; its error is reported only by
  // control_target.
  if (https && *https) return (*https)->authority;
  return std::string(server);
}

std::string control_address(std::string_view server, std::uint16_t control_port) {
  std::string host;
  // The literal is tried first because cutting a bare IPv6 address at its last colon would lose
  // its final group.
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
  if (const auto literal = parse_socket_address(server)) return at_kWireGuardPort(*literal);

  std::string lookup(server);
  // resolve_address_text rejects a name without a port, so one is added. A port already written
  // must still parse, though at_kWireGuardPort then replaces it.
  if (lookup.find(':') == std::string::npos) lookup += ':' + std::to_string(kWireGuardPort);
  const auto candidates = resolve_address_text(lookup, stop);
  if (!candidates) return fail("resolve " + lookup + ": " + candidates.error());
  if (candidates->empty()) return fail("no address for " + lookup);
  return at_kWireGuardPort(candidates->front());
}

}  // namespace ostrel
