// The two services behind the one server setting ("host" or "host:port", the
// host an IPv4 address, a bracketed IPv6 address or a name): the control API
// at the control port, and the WireGuard endpoint at UDP port 51820. The port
// in the setting itself is never used for either.
//
//   control_address("10.1.2.3:51820", 9190)   -> "10.1.2.3:9190"
//   control_address("[fd00::1]:51820", 9190)  -> "fd00::1:9190" (no brackets)
//   resolve_server_endpoint("vpn.example.net:4000")
//     -> the first address of vpn.example.net, port 51820
//
// A setting written as "https://host[:port]" names a control API that speaks
// TLS at that host and port (443 when none is written; the control port
// setting does not apply). The WireGuard endpoint is still the host at UDP
// port 51820 unless the join reply names another.
//
//   control_target("https://vpn.example.net", 9190)
//     -> address "vpn.example.net:443", TLS with vpn.example.net
//   server_host_setting("https://[fd00::1]:8443") -> "[fd00::1]:8443"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

class ShutdownFlag;

// The control API's port when none is given.
inline constexpr std::uint16_t kDefaultControlPort = 9190;
inline constexpr std::uint16_t kWireGuardPort = 51820;

// "{host}:{control_port}". Also the "Host" header of control requests. An
// IPv6 host is written without brackets: http_exchange splits at the last
// ":" and the resolver takes the bare address.
std::string control_address(std::string_view server, std::uint16_t control_port);

// The server's first address with port 51820. Errors:
// "resolve {lookup text}: {error}", "no address for {lookup text}", where the
// lookup text is the setting itself when it holds a ":", else
// "{server}:51820".
// A stop (if given) ends the lookup with "resolve {lookup text}: stopped".
Result<SocketAddress> resolve_server_endpoint(std::string_view server,
                                              const ShutdownFlag* stop = nullptr);

// The control API as the server setting names it.
struct ControlTarget {
  // For the exchange and the "Host" header: control_address() for the plain
  // forms, "{host}:{port}" (an IPv6 host in brackets) for the https form.
  std::string address;
  // The https form's host (an IPv6 address without brackets): TLS with a
  // certificate that names it. None for the plain forms.
  std::optional<std::string> tls_host;
};

// Error (https form only): "invalid server setting '{server}': {reason}".
Result<ControlTarget> control_target(std::string_view server, std::uint16_t control_port);

// One request to the control API, over TLS when the target says so. Errors:
// those of http_exchange and https_exchange (a stop, if given, ends every
// wait).
// The exchange ends after `limit` in all (see http_exchange).
Result<std::string> control_exchange(const ControlTarget& target, std::string_view request,
                                     const ShutdownFlag* stop = nullptr,
                                     std::chrono::milliseconds limit = kExchangeTimeLimit);

// The https form as "{host}:{port}", the form the endpoint and kept-path
// rules read; every other setting unchanged.
std::string server_host_setting(std::string_view server);

}  // namespace ostrel
