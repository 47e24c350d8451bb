// One connection, from plan to teardown. Everything the set-up creates is
// owned by the Connection, each change held by a guard that undoes it, so
// that the teardown is the guards' destruction order on every path: a normal
// stop, a failure half-way through the set-up, a stop during the set-up.
//
//   ShutdownFlag stop;
//   Result<std::unique_ptr<Connection>> c = establish_connection(plan, stop);
//   if (!c) { show(c.error()); return; }   // whatever was set up is undone
//   (*c)->run(stop);                       // until stop is requested
//   c->reset();                            // the teardown
//
// Set-up order (teardown runs it backwards): the status socket, the full-tunnel lock, key pair,
// join, TUN interface with its addresses, routes or full-tunnel mode (with a
// crash record kept before each change), tunnel socket, the peer table with
// the server's engine instance, mesh mode with its refresh thread. A stop is looked at between
// every two steps and between route additions, and cuts every network wait
// short, so the set-up ends promptly and undoes what it had done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "connection/plan.hpp"
#include "connection/record.hpp"
#include "connection/status.hpp"
#include "connection/status_socket.hpp"
#include "mesh/mesh.hpp"
#include "route/full_tunnel.hpp"
#include "route/route_policy.hpp"
#include "tun/tun.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

// Full-tunnel mode while it is up: undone when the guard goes.
class FullTunnelGuard {
 public:
  explicit FullTunnelGuard(RouteState state) : state_(std::move(state)) {}
  FullTunnelGuard(const FullTunnelGuard&) = delete;
  FullTunnelGuard& operator=(const FullTunnelGuard&) = delete;
  ~FullTunnelGuard() { disable_full_tunnel(state_); }
  const RouteState& state() const { return state_; }

 private:
  RouteState state_;
};

// Split mode's host routes around the tunnel: removed when the guard goes.
class KeptPathsGuard {
 public:
  explicit KeptPathsGuard(KeptPaths kept) : kept_(std::move(kept)) {}
  KeptPathsGuard(const KeptPathsGuard&) = delete;
  KeptPathsGuard& operator=(const KeptPathsGuard&) = delete;
  ~KeptPathsGuard() { release_kept_paths(kept_); }

 private:
  KeptPaths kept_;
};

// Mesh mode: its socket and the refresh thread, which the guard stops and
// joins before the socket closes.
class MeshGuard {
 public:
  MeshGuard(UniqueFd socket, std::shared_ptr<ShutdownFlag> stop, std::thread refresh)
      : socket_(std::move(socket)), stop_(std::move(stop)), refresh_(std::move(refresh)) {}
  MeshGuard(const MeshGuard&) = delete;
  MeshGuard& operator=(const MeshGuard&) = delete;
  ~MeshGuard() {
    stop_->store(true);
    if (refresh_.joinable()) refresh_.join();
  }
  int socket() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  std::shared_ptr<ShutdownFlag> stop_;
  std::thread refresh_;
};

class Connection {
 public:
  Connection() = default;
  // The status socket goes first, so that nobody waits for an answer
  // during the teardown; the rest in the reverse order of the set-up.
  ~Connection() { status_.reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Moves packets until stop is requested (at once when it already is).
  void run(const ShutdownFlag& stop);

  // What the front ends show.
  const std::string& address() const { return address_; }  // the reply's `address` as received
  const std::optional<std::string>& address_v6() const { return address_v6_; }
  const SocketAddress& endpoint() const { return endpoint_; }
  const std::string& interface_name() const { return tun_->name; }
  const std::shared_ptr<TunnelStats>& stats() const { return stats_; }
  bool full_tunnel_up() const { return full_tunnel_.has_value(); }
  // When the set-up began, in Unix seconds: the start of the uptime that
  // the status and the window show.
  std::int64_t started() const { return started_; }
  // What the status socket answers; any thread may ask.
  ConnectionStatus status() const;

 private:
  friend Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan&, const ShutdownFlag&);

  // Members in set-up order: destroyed (undone) in the reverse order.
  std::optional<StatusSocket> status_;    // answered by the data plane, which reads the rest
  std::optional<FullTunnelLock> lock_;
  std::optional<CrashRecord> record_;     // goes once everything it lists is undone
  std::optional<TunDevice> tun_;          // closing it removes the interface and its routes
  std::optional<FullTunnelGuard> full_tunnel_;
  std::optional<KeptPathsGuard> kept_paths_;
  UniqueFd socket_;
  std::shared_ptr<PeerTable> peers_;      // the server and the mesh links
  std::shared_ptr<TunnelStats> stats_;
  std::optional<MeshGuard> mesh_;         // goes first: the refresh thread shares peers_

  std::string address_;
  std::optional<std::string> address_v6_;
  SocketAddress endpoint_;
  std::string server_;  // the server setting as given
  std::int64_t started_ = 0;
};

// Runs the set-up. On failure (or a stop, whose error text is "stopped")
// everything it changed is undone before it returns.
Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan, const ShutdownFlag& stop);

// The keep-reachable list of full-tunnel mode: the endpoint's address, then
// the server's own address when it is known and differs.
std::vector<std::string> keep_reachable_addresses(const SocketAddress& endpoint,
                                                  const std::optional<SocketAddress>& server);

}  // namespace ostrel
