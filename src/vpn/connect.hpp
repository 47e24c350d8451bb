// The connect chain both front ends run: key pair, join, TUN interface,
// routes or full-tunnel mode, tunnel socket, engine instance, mesh mode; and,
// once connected, the pump followed by the teardown.
//
//   ConnectSettings settings = ...;                // the front end's own values
//   Result<Connection> c = establish_connection(settings, stop);
//   if (!c) { show(c.error()); return; }           // nothing is left behind
//   run_connection(std::move(*c), *stop);          // returns after stop is set
//
// The command line and the window differ only in a few places, each marked
// with the FrontEndKind it depends on: which lines are written, how an
// endpoint that does not resolve is handled, whether failed full-tunnel
// set-up ends the attempt, and the texts of two errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "mesh/mesh.hpp"
#include "route/full_tunnel.hpp"
#include "route/route_policy.hpp"
#include "tun/tun.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

enum class FrontEndKind { CommandLine, Window };

struct ConnectSettings {
  FrontEndKind front_end = FrontEndKind::CommandLine;
  std::string server;
  std::string token;
  std::string name;                          // empty: default_client_name()
  std::optional<std::string> vpn_network;    // the command line's configured network
  std::uint64_t mtu = 1420;
  std::uint16_t control_port = 9190;
  std::uint16_t listen_port = 0;
  bool internet = false;
  ResolverFiles resolver_files;              // where full-tunnel mode points DNS
  // The server's public key as the user pinned it: a join reply naming
  // another key ends the attempt before anything is set up.
  std::optional<std::string> server_key;
  // Progress lines, without the "[ostrel] " prefix; empty: write nothing.
  std::function<void(const std::string&)> log;
};

// A live connection: everything the pump and the teardown need.
struct Connection {
  TunDevice tun;
  std::optional<RouteState> routes;          // present when full-tunnel mode is up
  KeptPaths kept_paths;                      // split mode's host routes around the tunnel
  UniqueFd socket;                           // the tunnel socket
  std::shared_ptr<PeerTable> peers;          // the server and the mesh links
  std::shared_ptr<TunnelStats> stats;
  UniqueFd mesh_socket;                      // invalid when mesh mode is off

  // What the front ends show.
  std::string address;                       // the reply's `address` as received
  std::optional<std::string> address_v6;     // the reply's `address_v6` as received
  SocketAddress endpoint;
  std::string public_key;                    // key text
};

// Runs the chain. On failure nothing it changed is left in place: the error
// text is what the front end shows. stop is the connection's flag; the mesh
// refresh thread gets a share of it.
Result<Connection> establish_connection(const ConnectSettings& settings,
                                        std::shared_ptr<const ShutdownFlag> stop);

// The pump until stop is set, then the teardown: full-tunnel mode undone,
// peer table released (unless the mesh refresh thread still holds it), mesh
// socket closed, tunnel socket and TUN
// interface closed (the interface and its routes disappear with it).
void run_connection(Connection connection, const ShutdownFlag& stop);

// The keep-reachable list of full-tunnel mode: the endpoint's address, then
// the server's own address when it differs.
std::vector<std::string> keep_reachable_addresses(const SocketAddress& endpoint,
                                                  const std::string& server);

}  // namespace ostrel
