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
// The set-up runs the steps of connection/steps.hpp: the full-tunnel lock,
// join (key pair, join, endpoint), interface, the kill switch (when asked
// for), routes (split mode's, or
// full-tunnel mode with its crash record), data plane (tunnel socket, peer
// table with the server's engine instance), mesh mode with its refresh
// thread. The teardown runs them backwards. A stop is looked at after every
// step (and within them, between route additions), and cuts every network
// wait short, so the set-up ends promptly and undoes what it had done.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "connection/guards.hpp"
#include "connection/plan.hpp"
#include "connection/record.hpp"
#include "connection/steps.hpp"
#include "tun/tun.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Moves packets until stop is requested (at once when it already is).
  void run(const ShutdownFlag& stop);

  // What the front ends show.
  const std::string& address() const { return address_; }  // the reply's `address` as received
  const std::optional<std::string>& address_v6() const { return address_v6_; }
  const SocketAddress& endpoint() const { return endpoint_; }
  const std::string& interface_name() const { return tun_->name; }
  const std::shared_ptr<TunnelStats>& stats() const { return data_plane_->stats; }
  bool full_tunnel_up() const { return full_tunnel_.has_value(); }
  // The kill switch while it is up; its exceptions follow the server's path
  // (KillSwitchGuard::update_exceptions with kill_switch_exceptions).
  KillSwitchGuard* kill_switch() { return kill_switch_ ? &*kill_switch_ : nullptr; }

 private:
  friend Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan&, const ShutdownFlag&);
  Result<void> set_up(const ConnectPlan& plan, const ShutdownFlag& stop);

  // The steps' guards in set-up order: destroyed (undone) in the reverse order.
  std::optional<FullTunnelLock> lock_;
  std::optional<CrashRecord> record_;     // goes once everything it lists is undone
  std::optional<TunDevice> tun_;          // closing it removes the interface and its routes
  std::optional<KillSwitchGuard> kill_switch_;  // lifted once the routes are restored
  std::optional<FullTunnelGuard> full_tunnel_;
  std::optional<KeptPathsGuard> kept_paths_;
  std::optional<DataPlane> data_plane_;
  std::optional<MeshGuard> mesh_;         // goes first: the refresh thread shares the peer table

  std::string address_;
  std::optional<std::string> address_v6_;
  SocketAddress endpoint_;
};

// Runs the set-up. On failure (or a stop, whose error text is "stopped")
// everything it changed is undone before it returns.
Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan, const ShutdownFlag& stop);

}  // namespace ostrel
