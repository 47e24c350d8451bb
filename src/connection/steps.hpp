// The set-up steps of one connection, in the order establish_connection runs
// them. Each returns the guard that undoes what it changed (connection/
// guards.hpp), or what the later steps need; a step that fails has undone its
// own part. The guards also follow a rejoin and a new path outside the
// tunnel: the steps are written once, for the set-up and for every change.
//
//   Result<CrashRecord> record = keep_crash_record(plan);             // before any change
//   Result<Joined> joined = join_server(plan, stop);                 // key pair, join, endpoint
//   Result<InterfaceGuard> tun = open_interface(plan, *joined, stop); // TUN interface, addresses
//   Result<BlockGuard> block = block_outside_traffic(plan, *joined, tun->name(), *record, stop);
//   Result<SplitRoutesGuard> kept = route_split(plan, *joined, tun->name(), *record, stop);
//   Result<DataPlane> data = start_data_plane(plan, *joined, tun->name());
//   Result<MeshGuard> mesh = start_mesh(plan, *joined, *data);
//   std::optional<NetlinkMonitor> paths = watch_paths(plan, tun->name());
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
#include "route/netlink_monitor.hpp"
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

// The crash record, the first guard of every connection: made before the
// join (no file is written until the first change), so that a connection
// whose changes could not be put back after a crash is refused before the
// server hears of it. Every later change outside the interface is saved to
// it first. Error: "cannot keep a crash record in {folder}: {why}".
Result<CrashRecord> keep_crash_record(const ConnectPlan& plan);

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

// What the previous join left in place, for a rejoin's differences.
struct JoinedShape {
  JoinResponse reply;
  IpPrefix assigned;
  SocketAddress endpoint;
  std::vector<std::string> kept_path_addresses;
};
JoinedShape shape_of(const Joined& joined);

// A fresh key pair, the join, the server's key (checked against a pinned
// one), the assigned address and the endpoint. Changes nothing on this
// machine.
Result<Joined> join_server(const ConnectPlan& plan, const ShutdownFlag& stop);

// The TUN interface with its IPv4 (and IPv6) address, up. Closing the device
// removes the interface and every route through it.
Result<InterfaceGuard> open_interface(const ConnectPlan& plan, const Joined& joined,
                                      const ShutdownFlag& stop);

// The kill switch (full-tunnel mode, when asked for), before any route
// changes: the crash record says so first; then the table goes in, letting
// out only the tunnel, loopback, the endpoint and the control API's
// addresses (looked up now, while name servers outside the tunnel are still
// reachable), DHCP and IPv6 neighbour discovery. A kill switch an earlier
// run left is replaced in one step.
Result<BlockGuard> block_outside_traffic(const ConnectPlan& plan, const Joined& joined,
                                         const std::string& tun, CrashRecord& record,
                                         const ShutdownFlag& stop);

// What the kill switch lets out besides the tunnel: the WireGuard endpoint
// (UDP) and every address of the control API (TCP), at their ports: at the
// set-up and after a rejoin (BlockGuard::on_rejoin).
std::vector<KillSwitchException> kill_switch_exceptions(const SocketAddress& endpoint,
                                                        const std::vector<SocketAddress>& control);

// The route the kernel makes with the interface's address: the assigned
// address's own subnet (none for a /32).
std::optional<Ipv4Route> own_subnet(const IpPrefix& assigned);

// The own subnet and the peers' allowed prefixes, as split mode asks the
// route policy (route/route_policy.hpp) to route them.
std::vector<Ipv4Route> server_routes(const JoinResponse& reply, const IpPrefix& assigned);

// Split mode: the assigned subnet, the server's prefixes and (when the plan
// says so) the configured network into the tunnel, with host routes that keep
// the server's path, each saved to the record before it is added.
Result<SplitRoutesGuard> route_split(const ConnectPlan& plan, const Joined& joined,
                                     const std::string& tun, CrashRecord& record,
                                     const ShutdownFlag& stop);

// Full-tunnel mode, with the crash record written once first (so that a
// record that cannot be kept stops the set-up before it changes anything)
// and before each change. None when it failed and the plan lets the
// connection go on without it.
Result<std::optional<FullTunnelGuard>> route_full_tunnel(const ConnectPlan& plan,
                                                         const Joined& joined,
                                                         const std::string& tun, CrashRecord& record,
                                                         const ShutdownFlag& stop);

// The packets' way (connection/guards.hpp): the tunnel socket, the server's
// engine instance in the peer table, the traffic counters.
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

// Mesh mode when the server offers it: the mesh socket, the peer list into
// the table and the refresh thread. Not running when the server does not
// offer it, or when the socket cannot be had (peers stay reachable through
// the server). The mesh socket is the data plane's, or one bound at the
// tunnel socket's port plus 1, or where the kernel chooses when that is
// taken; the "mesh mode enabled" line names the port it is bound to. data:
// the data plane, whose table a rejoin replaces.
Result<MeshGuard> start_mesh(const ConnectPlan& plan, const Joined& joined, DataPlane& data);

// The paths' changes: the kernel's news of links, addresses and routes,
// read in the data plane's loop. None when it cannot be had: the
// connection goes on and follows no change ("network changes are not
// followed: {why}").
std::optional<NetlinkMonitor> watch_paths(const ConnectPlan& plan, const std::string& tun);

}  // namespace ostrel
