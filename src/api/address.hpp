// The two services behind the one server setting ("host" or "host:port", the
// host an IPv4 address, a bracketed IPv6 address or a name): the control API
// at the control port, and the WireGuard endpoint at UDP port 51820. The port
// in the setting itself is never used for either.
//
//   control_address("10.1.2.3:51820", 9190)   -> "10.1.2.3:9190"
//   control_address("[fd00::1]:51820", 9190)  -> "fd00::1:9190" (no brackets)
//   resolve_server_endpoint("vpn.example.net:4000")
//     -> the first address of vpn.example.net, port 51820
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

class ShutdownFlag;

inline constexpr std::uint16_t default_control_port = 9190;
inline constexpr std::uint16_t wireguard_port = 51820;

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

}  // namespace ostrel
