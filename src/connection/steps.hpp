// The set-up steps of one connection, in the order establish_connection runs
// them. Each returns the guard that undoes what it changed, or what the later
// steps need; a step that fails has undone its own part. A rejoin or a change
// of path runs again the steps it needs, with the guards it replaces.
//
//   Result<Joined> joined = join_server(plan, stop);                 // key pair, join, endpoint
//   Result<TunDevice> tun = open_interface(plan, *joined, stop);     // TUN interface, addresses
//   Result<KillSwitchGuard> block = block_outside_traffic(plan, *joined, tun->name, record, stop);
//   Result<KeptPathsGuard> kept = route_split(plan, *joined, tun->name, record, stop);
//   Result<DataPlane> data = start_data_plane(plan, *joined, tun->name);
//   Result<std::optional<MeshGuard>> mesh = start_mesh(plan, *joined, *data);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "api/join.hpp"
#include "base/ip_prefix.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "connection/guards.hpp"
#include "connection/plan.hpp"
#include "connection/record.hpp"
#include "engine/keys.hpp"
#include "route/kill_switch.hpp"
#include "tun/tun.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

// "stopped" once a stop has been requested: every step ends with it, and
// the set-up undoes what it had done.
Result<void> check_stop(const ShutdownFlag& stop);

// Full-tunnel mode's lock, taken before the join: a second full-tunnel
// connection is refused before the server hears of it.
Result<FullTunnelLock> lock_full_tunnel(const ConnectPlan& plan);

// What the join taught: everything the later steps need from the server.
struct Joined {
  KeyPair keys;            // this connection's, fresh
  std::string public_key;  // keys.public_key as text
  JoinResponse reply;
  PublicKey server_key{};
  IpPrefix assigned;       // reply.address
  SocketAddress endpoint;  // where datagrams for the server go
  // The addresses kept reachable outside the tunnel: the endpoint's, then
  // the server setting's own when it differs.
  std::vector<std::string> kept_path_addresses;
  // Split mode: their paths as they are before the interface has its address.
  std::vector<ProtectedAddress> protect;
};

// A fresh key pair, the join, the server's key (checked against a pinned
// one), the assigned address and the endpoint. Changes nothing on this
// machine.
Result<Joined> join_server(const ConnectPlan& plan, const ShutdownFlag& stop);

// The TUN interface with its IPv4 (and IPv6) address, up. Closing the device
// removes the interface and every route through it.
Result<TunDevice> open_interface(const ConnectPlan& plan, const Joined& joined,
                                 const ShutdownFlag& stop);

// The kill switch (full-tunnel mode, when asked for), before any route
// changes: the crash record (made into `record` when there is none yet) says
// so first; then the table goes in, letting out only the tunnel, loopback,
// the endpoint and the control API's addresses (looked up now, while name
// servers outside the tunnel are still reachable), DHCP and IPv6 neighbour
// discovery. A kill switch an earlier run left is replaced in one step.
Result<KillSwitchGuard> block_outside_traffic(const ConnectPlan& plan, const Joined& joined,
                                              const std::string& tun,
                                              std::optional<CrashRecord>& record,
                                              const ShutdownFlag& stop);

// What the kill switch lets out besides the tunnel: the WireGuard endpoint
// (UDP) and every address of the control API (TCP), at their ports. A rejoin
// or a change of path hands the new ones to KillSwitchGuard::update_exceptions.
std::vector<KillSwitchException> kill_switch_exceptions(const SocketAddress& endpoint,
                                                        const std::vector<SocketAddress>& control);

// The own subnet and the peers' allowed prefixes, as split mode asks the
// route policy (route/route_policy.hpp) to route them.
std::vector<Ipv4Route> server_routes(const JoinResponse& reply, const IpPrefix& assigned);

// Split mode: the assigned subnet, the server's prefixes and (when the plan
// says so) the configured network into the tunnel, with host routes that keep
// the server's path. The crash record is made (into `record`) before the
// first host route and lists each before it is added.
Result<KeptPathsGuard> route_split(const ConnectPlan& plan, const Joined& joined,
                                   const std::string& tun, std::optional<CrashRecord>& record,
                                   const ShutdownFlag& stop);

// Full-tunnel mode, with the crash record (made into `record` first, so that
// a record that cannot be kept stops the set-up before it changes anything)
// written before each change. None when it failed and the plan lets the
// connection go on without it.
Result<std::optional<FullTunnelGuard>> route_full_tunnel(const ConnectPlan& plan,
                                                         const Joined& joined, const std::string& tun,
                                                         std::optional<CrashRecord>& record,
                                                         const ShutdownFlag& stop);

// The packets' way: the tunnel socket, the server's engine instance in the
// peer table, the traffic counters.
struct DataPlane {
  UniqueFd socket;
  int socket_family = AF_INET;       // the server endpoint's
  std::shared_ptr<PeerTable> peers;  // the server and the mesh links
  std::shared_ptr<TunnelStats> stats;
  // Mesh mode's socket at the tunnel port plus 1, bound with the tunnel
  // socket when no listen port is given, until start_mesh takes it.
  UniqueFd mesh_socket;
};
Result<DataPlane> start_data_plane(const ConnectPlan& plan, const Joined& joined,
                                   const std::string& tun);

// The tunnel socket for the endpoint's family into data: at the listen port,
// or when none is given and the join reply turns mesh mode on, at a port the
// kernel chooses whose successor the mesh socket takes (mesh/mesh.hpp
// open_paired_sockets). Error: the plan's bind error prefix and the
// system's text.
Result<void> bind_tunnel_socket(const ConnectPlan& plan, const Joined& joined, DataPlane& data);

// A peer table with the server alone: its engine instance for the join's key
// pair and server key (no session yet), links made with the plan's MTU. The
// data plane's first, and each rejoin's.
Result<std::shared_ptr<PeerTable>> make_server_peer_table(const ConnectPlan& plan,
                                                          const Joined& joined);

// Mesh mode when the server offers it: the mesh socket (the data plane's,
// or one bound at the tunnel socket's port plus 1, or where the kernel
// chooses when that is taken), the peer list into the data plane's table
// and the refresh thread. None when the server does not offer it, or when
// the socket cannot be had (peers stay reachable through the server). The
// "mesh mode enabled" line names the port the mesh socket is bound to.
Result<std::optional<MeshGuard>> start_mesh(const ConnectPlan& plan, const Joined& joined,
                                            DataPlane& data);

}  // namespace ostrel
