// The guards of a connection: each holds one change to the system (or one
// running part) and undoes it when it goes. They move, so that a set-up step
// can return the guard of what it did; a guard that has been moved from
// undoes nothing.
//
//   Result<FullTunnelGuard> routes = route_full_tunnel(...);   // full-tunnel mode is up
//   connection.full_tunnel_.emplace(std::move(*routes));        // undone with the connection
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "route/full_tunnel.hpp"
#include "route/route_policy.hpp"

namespace ostrel {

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

// Full-tunnel mode while it is up.
using FullTunnelGuard = ChangeGuard<RouteState, disable_full_tunnel>;

// Split mode's host routes that keep the server's path outside the tunnel.
using KeptPathsGuard = ChangeGuard<KeptPaths, release_kept_paths>;

// Mesh mode: its socket and the refresh thread, which the guard stops and
// joins before the socket closes.
class MeshGuard {
 public:
  MeshGuard(UniqueFd socket, std::shared_ptr<ShutdownFlag> stop, std::thread refresh)
      : socket_(std::move(socket)), stop_(std::move(stop)), refresh_(std::move(refresh)) {}
  MeshGuard(MeshGuard&&) noexcept = default;
  MeshGuard& operator=(MeshGuard&&) = delete;
  ~MeshGuard() {
    if (stop_) stop_->store(true);
    if (refresh_.joinable()) refresh_.join();
  }
  int socket() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  std::shared_ptr<ShutdownFlag> stop_;
  std::thread refresh_;
};

}  // namespace ostrel
