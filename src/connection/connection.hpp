// One connection, from plan to teardown. Everything the set-up creates is
// owned by the Connection, each change held by the guard that undoes it, so
// that the teardown is the guards' destruction order on every path: a normal
// stop, a failure half-way through the set-up, a stop during the set-up.
//
//   ShutdownFlag stop;
//   Result<std::unique_ptr<Connection>> c = establish_connection(plan, stop);
//   if (!c) { show(c.error()); return; }   // whatever was set up is undone
//   (*c)->run(stop);                       // until stop is requested
//   c->reset();                            // the teardown
//
// The set-up runs the steps of connection/steps.hpp after making the status
// socket (connection/status_socket.hpp): the full-tunnel lock, the crash
// record, join (key pair, join, endpoint), interface, the kill switch (when
// asked for), routes (split mode's, or full-tunnel mode's), data plane
// (tunnel socket, peer table with the server's engine instance), mesh mode
// with its refresh thread, the watch on the paths outside the tunnel. The
// teardown runs them backwards. A stop is looked at after every step (and
// within them, between route additions), and cuts every network wait short,
// so the set-up ends promptly and undoes what it had done.
//
// While it runs, a lost server session (connection/rejoin.hpp) makes it join
// again, and a new path outside the tunnel is followed; either is one walk
// over the guards (FollowsChanges, connection/guards.hpp). The status says
// "reconnecting" meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "connection/guards.hpp"
#include "connection/plan.hpp"
#include "connection/record.hpp"
#include "connection/rejoin.hpp"
#include "connection/shown_addresses.hpp"
#include "connection/status.hpp"
#include "connection/status_socket.hpp"
#include "connection/steps.hpp"
#include "route/ip.hpp"
#include "route/netlink_monitor.hpp"
#include "tun/tun.hpp"
#include "tunnel/path_mtu.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/traffic_line.hpp"

namespace ostrel {

class Connection {
 public:
  Connection() = default;
  // The status socket goes first, so that nobody waits for an answer
  // during the teardown; the rest in the reverse order of the set-up.
  ~Connection() { status_.reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Moves packets until stop is requested (at once when it already is).
  // When the server's session is lost (connection/rejoin.hpp), joins again
  // with a fresh key pair, retrying with back-off, and goes on with the
  // reply's differences applied; a stop ends a wait or a join at once.
  void run(const ShutdownFlag& stop);

  // What the front ends show.
  const std::string& address() const { return address_; }  // the reply's `address` as received
  const std::optional<std::string>& address_v6() const { return address_v6_; }
  const SocketAddress& endpoint() const { return endpoint_; }
  const std::string& interface_name() const { return tun_->name(); }
  const std::shared_ptr<TunnelStats>& stats() const { return data_plane_->stats; }
  // Set while the connection joins again or waits for a network path; any
  // thread may read it.
  std::shared_ptr<const std::atomic<bool>> reconnecting() const { return reconnecting_; }
  // The addresses of the latest join, replaced by each rejoin; any thread
  // may read them.
  std::shared_ptr<const LatestAddresses> latest_addresses() const { return latest_addresses_; }
  bool full_tunnel_up() const { return full_tunnel_.has_value(); }
  // When the set-up began, in Unix seconds: the start of the uptime that
  // the status and the window show.
  std::int64_t started() const { return started_; }
  // What the status socket answers, once the set-up is done; any thread may ask.
  ConnectionStatus status() const;
  // The kill switch while it is up; its exceptions follow the server's
  // endpoint (BlockGuard::on_rejoin).
  KillSwitchGuard* kill_switch() { return kill_switch_ ? &kill_switch_->table() : nullptr; }

 private:
  friend Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan&,
                                                                  const ShutdownFlag&);
  Result<void> set_up(const ConnectPlan& plan, const ShutdownFlag& stop);
  // Holds what a step returned in its slot; a guard that follows changes
  // joins the walk, in set-up order. Then looks at the stop flag.
  template <class Guard>
  Result<void> hold(std::optional<Guard>& slot, Result<Guard> step, const ShutdownFlag& stop);
  template <class Guard>
  Result<void> hold(std::optional<Guard>& slot, Result<std::optional<Guard>> step,
                    const ShutdownFlag& stop);
  // The server's path outside the tunnel as route/ says it is now (the
  // route the kernel takes to the endpoint, route/outside_path.hpp); none:
  // offline.
  std::optional<DefaultGateway> server_path(const OutsidePaths& paths) const;
  // After the kernel said the links, addresses or routes changed: the one
  // place that asks for the server's path; offline without one, else a walk
  // over the guards (FollowsChanges::on_path).
  void follow_path();
  // Starts the path MTU search afresh (tunnel/path_mtu.hpp): at the start,
  // after a rejoin and after the path changed.
  void probe_path_mtu();
  // Joins again until it succeeds (true) or stop is set (false).
  bool rejoin(const ShutdownFlag& stop);
  // The two walks over the guards for the new join (FollowsChanges).
  Result<void> apply_rejoin(const Joined& joined);
  ChangeContext change_context() { return {plan_, tun_->name(), *record_, joined_shape_}; }
  void log(const std::string& line) const { plan_.log(line); }

  // The steps' guards in set-up order: destroyed (undone) in the reverse order.
  std::optional<StatusSocket> status_;  // answered by the data plane, which reads the rest
  std::optional<FullTunnelLock> lock_;
  std::optional<CrashRecord> record_;      // goes once everything it lists is undone
  std::optional<InterfaceGuard> tun_;      // closing it removes the interface and its routes
  std::optional<BlockGuard> kill_switch_;  // lifted once the routes are restored
  std::optional<FullTunnelGuard> full_tunnel_;
  std::optional<SplitRoutesGuard> split_routes_;
  std::optional<DataPlane> data_plane_;
  std::optional<MeshGuard> mesh_;  // goes before the data plane: the refresh thread shares the peer table
  std::optional<NetlinkMonitor> monitor_;  // the paths' changes, in the loop's wait
  // The guards above that follow changes, in set-up order.
  std::vector<FollowsChanges*> followers_;
  // Held while a rejoin changes what status() reads (the addresses, the
  // endpoint, the peer table, mesh mode), and by status().
  mutable std::mutex change_lock_;
  // The path MTU search, while one runs (it borrows the tunnel socket).
  std::optional<PathMtuProbe> mtu_probe_;

  std::string address_;
  std::optional<std::string> address_v6_;
  SocketAddress endpoint_;
  std::string server_;  // the server setting as given
  std::int64_t started_ = 0;

  ConnectPlan plan_;          // what a rejoin repeats
  JoinedShape joined_shape_;  // what the last join set up, for a rejoin's differences
  // Shared with the window, which says "Reconnecting…" while it is set.
  std::shared_ptr<std::atomic<bool>> reconnecting_ = std::make_shared<std::atomic<bool>>(false);
  // Shared with the window, which shows the addresses of the latest join.
  std::shared_ptr<LatestAddresses> latest_addresses_ = std::make_shared<LatestAddresses>();
  void publish_addresses();
  std::optional<DefaultGateway> path_;  // the server's path outside the tunnel as last seen; none: offline
  bool offline_ = false;
  LoopTime traffic_line_due_{};  // the traffic line's rhythm, through rejoins
};

// Runs the set-up. On failure (or a stop, whose error text is "stopped")
// everything it changed is undone before it returns.
Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan,
                                                         const ShutdownFlag& stop);

}  // namespace ostrel
