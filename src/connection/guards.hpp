// The guards of a connection: each holds what one set-up step changed (or
// one running part) and undoes it when it goes. They move, so that a step
// can return the guard of what it did; a guard that has been moved from
// undoes nothing.
//
// A guard also follows the changes of a running connection (FollowsChanges):
// a rejoin (a new join reply) and a new path outside the tunnel. The
// Connection keeps the guards that follow in set-up order and walks them for
// each change (see "How a change flows" in docs/architecture.md); a guard
// that does not care about a change does nothing.
//
//   Result<SplitRoutesGuard> routes = route_split(plan, joined, tun, record, stop);
//   routes->on_path(context, change);    // its kept paths follow the new path
//   // ... undone when it goes
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "route/full_tunnel.hpp"
#include "route/ip.hpp"
#include "route/kill_switch.hpp"
#include "route/route_policy.hpp"
#include "tun/tun.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

struct ConnectPlan;
class CrashRecord;
struct Joined;
struct JoinedShape;

// What every guard sees of the connection while it follows a change.
struct ChangeContext {
  const ConnectPlan& plan;
  const std::string& tun;     // the interface's name
  CrashRecord& record;        // each change outside the interface is saved here first
  const JoinedShape& joined;  // what the last join set up (on a rejoin: the one before)
};

// A new path outside the tunnel, as the connection found it.
struct PathChange {
  const OutsidePaths& paths;     // the main table's default routes now
  DefaultGateway server_path;    // the server's path now
  bool server_path_new = false;  // another one than before
  bool back = false;             // the connection was offline until now
  bool moved = false;            // a guard moved something to the new path
  // Whether the kept paths follow: only while the endpoint's family has a
  // default route (without one, a kept route that still works stays).
  bool kept_paths_follow = true;
  // The server's path as it is after the guards before have moved theirs
  // (its own kept path may be among them); none: as before.
  std::function<std::optional<DefaultGateway>()> locate_again;
  std::optional<DefaultGateway> before;  // the server's path as last seen
};

// How a guard follows the changes of a running connection. Every function
// does nothing unless the guard overrides it.
class FollowsChanges {
 public:
  virtual ~FollowsChanges() = default;
  // A rejoin, first walk (last guard first): let go of what belongs to the
  // old join, or ready what the new one needs, changing nothing outside the
  // process. An error ends this attempt; the next one walks again.
  virtual Result<void> ready_rejoin(const ChangeContext&, const Joined&) { return {}; }
  // A rejoin, second walk (set-up order): take the new join over.
  virtual void on_rejoin(const ChangeContext&, const Joined&) {}
  // A new path outside the tunnel (set-up order); sets change.moved when it
  // moved something.
  virtual void on_path(const ChangeContext&, PathChange&) {}

 protected:
  FollowsChanges() = default;
  FollowsChanges(const FollowsChanges&) = default;
  FollowsChanges& operator=(const FollowsChanges&) = default;
};

// A change, undone by `undo` once when the guard goes.
template <class Change, void (*undo)(const Change&)>
class ChangeGuard {
 public:
  explicit ChangeGuard(Change change) : change_(std::move(change)) {}
  ChangeGuard(ChangeGuard&& other) noexcept : change_(std::exchange(other.change_, std::nullopt)) {}
  ChangeGuard& operator=(ChangeGuard&&) = delete;
  ~ChangeGuard() {
    if (change_) undo(*change_);
  }
  const Change& change() const { return *change_; }
  // For a change that moves (a new path outside the tunnel): the guard then
  // undoes the change as it is now.
  Change& change() { return *change_; }

 private:
  std::optional<Change> change_;
};

// The TUN interface; closing it removes the interface and every route
// through it. Rejoin: a changed IPv4 or IPv6 address is replaced (the new
// one added before the old one goes). Path: nothing.
class InterfaceGuard : public FollowsChanges {
 public:
  explicit InterfaceGuard(TunDevice device) : device_(std::move(device)) {}
  const TunDevice& device() const { return device_; }
  const std::string& name() const { return device_.name; }
  void on_rejoin(const ChangeContext& context, const Joined& after) override;

 private:
  TunDevice device_;
};

// The kill switch's table, with the control API's addresses it lets out.
// Rejoin: a new endpoint replaces the old one among the exceptions. Path:
// nothing (the exceptions are addresses, not paths).
class BlockGuard : public FollowsChanges {
 public:
  BlockGuard(KillSwitchGuard table, std::vector<SocketAddress> control)
      : table_(std::move(table)), control_(std::move(control)) {}
  KillSwitchGuard& table() { return table_; }
  void on_rejoin(const ChangeContext& context, const Joined& after) override;

 private:
  KillSwitchGuard table_;
  std::vector<SocketAddress> control_;
};

// A change outside the interface that follows the paths (ChangeGuard with
// its part in a walk); what it does on each change is written per kind, in
// connection/steps.cpp.
template <class Change, void (*undo)(const Change&)>
class RoutesGuard : public FollowsChanges {
 public:
  explicit RoutesGuard(Change change) : change_(std::move(change)) {}
  const Change& change() const { return change_.change(); }
  void on_rejoin(const ChangeContext& context, const Joined& after) override;
  void on_path(const ChangeContext& context, PathChange& change) override;

 private:
  ChangeGuard<Change, undo> change_;
};

// Full-tunnel mode while it is up. Rejoin: the kept paths follow the new
// addresses to keep. Path: the kept paths, the LAN-source rule and table
// 100's route move to the new paths. Each change is recorded first.
using FullTunnelGuard = RoutesGuard<RouteState, disable_full_tunnel>;
template <>
void FullTunnelGuard::on_rejoin(const ChangeContext& context, const Joined& after);
template <>
void FullTunnelGuard::on_path(const ChangeContext& context, PathChange& change);

// Split mode: the host routes that keep the server's path outside the
// tunnel (the routes into the tunnel go with the interface). Rejoin: the
// server's prefixes are routed or unrouted as they differ. Path: the kept
// paths move to the new path, each change recorded first.
using SplitRoutesGuard = RoutesGuard<KeptPaths, release_kept_paths>;
template <>
void SplitRoutesGuard::on_rejoin(const ChangeContext& context, const Joined& after);
template <>
void SplitRoutesGuard::on_path(const ChangeContext& context, PathChange& change);

// The packets' way: the tunnel socket, the server's engine instance in the
// peer table, the traffic counters. Rejoin: a new peer table for the new
// key pair and server key (and a socket of the endpoint's family when it
// changed) is readied first, then swapped in. Path: when the server's path
// is new or something moved, says so and sends a handshake at once.
class DataPlane : public FollowsChanges {
 public:
  DataPlane() = default;
  Result<void> ready_rejoin(const ChangeContext& context, const Joined& after) override;
  void on_rejoin(const ChangeContext& context, const Joined& after) override;
  void on_path(const ChangeContext& context, PathChange& change) override;

  UniqueFd socket;
  int socket_family = AF_INET;       // the server endpoint's
  std::shared_ptr<PeerTable> peers;  // the server and the mesh links
  std::shared_ptr<TunnelStats> stats;
  // Mesh mode's socket at the tunnel port plus 1, bound with the tunnel
  // socket when no listen port is given, until start_mesh takes it.
  UniqueFd mesh_socket;

 private:
  std::shared_ptr<PeerTable> next_peers_;  // readied for a rejoin
  UniqueFd next_socket_;                   // readied when the endpoint's family changed
  UniqueFd next_mesh_socket_;              // bound beside it, when mesh mode pairs them
};

// Mesh mode running: its socket and the refresh thread, which it stops and
// joins before the socket closes.
class MeshRun {
 public:
  MeshRun(UniqueFd socket, std::shared_ptr<ShutdownFlag> stop, std::thread refresh)
      : socket_(std::move(socket)), stop_(std::move(stop)), refresh_(std::move(refresh)) {}
  MeshRun(MeshRun&&) noexcept = default;
  MeshRun& operator=(MeshRun&&) = delete;
  ~MeshRun() {
    if (stop_) stop_->store(true);
    if (refresh_.joinable()) refresh_.join();
  }
  int socket() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  std::shared_ptr<ShutdownFlag> stop_;
  std::thread refresh_;
};

// Mesh mode, running when the server offers it. Rejoin: stops first (the
// refresh thread shares the old peer table and asks with the old key), and
// starts again for the new key with the data plane's new table. Path:
// nothing.
class MeshGuard : public FollowsChanges {
 public:
  // data: the data plane, whose table a rejoin replaces and whose tunnel
  // socket's port gives the mesh port.
  MeshGuard(DataPlane& data, std::optional<MeshRun> run) : data_(&data), run_(std::move(run)) {}
  bool on() const { return run_.has_value(); }
  int socket() const { return run_ ? run_->socket() : -1; }
  Result<void> ready_rejoin(const ChangeContext& context, const Joined& after) override;
  void on_rejoin(const ChangeContext& context, const Joined& after) override;

 private:
  DataPlane* data_;
  std::optional<MeshRun> run_;
};

}  // namespace ostrel
