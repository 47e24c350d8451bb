// What the user chose for one connection, as both front ends collect it: the
// command line from its options and the environment, the window from its
// form. Each default is written here once.
//
//   ConnectSettings settings;           // the defaults
//   settings.server = "10.0.0.1:51820";
//   settings.full_tunnel = true;        // --internet, or the window's check box
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/address.hpp"

namespace ostrel {

// The tunnel's MTU when none is given.
inline constexpr std::uint32_t kDefaultMtu = 1420;

struct ConnectSettings {
  std::string server;  // the server setting as given
  std::string token;
  std::string client_name;  // sent with the join
  // The configured network (the command line's --vpn-network).
  std::optional<std::string> vpn_network;
  // The server's public key as the user pinned it: a join reply naming
  // another key ends the attempt before anything is set up.
  std::optional<std::string> server_key;
  std::uint64_t mtu = kDefaultMtu;  // as given; the tunnel takes its low 32 bits
  std::uint16_t control_port = kDefaultControlPort;
  std::uint16_t listen_port = 0;
  // Full-tunnel mode: all traffic through the tunnel (the command line's
  // --internet, the window's check box).
  bool full_tunnel = false;
  // The kill switch (route/kill_switch.hpp), only with full tunnel: nothing
  // leaves outside the tunnel (--kill-switch, OSTREL_KILL_SWITCH=1, the
  // window's "Block traffic outside the VPN").
  bool kill_switch = false;
};

// VPN_NAME when set and UTF-8 (even empty), else "client-" and four random
// hex digits.
std::string default_client_name();

}  // namespace ostrel
