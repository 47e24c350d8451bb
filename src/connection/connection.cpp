#include "connection/connection.hpp"

#include "base/privileges.hpp"

namespace ostrel {
namespace {

// Holds what a step returned in its slot of the connection, then looks at the
// stop flag: the step's error, or "stopped", ends the set-up.
template <class Guard>
Result<void> hold(std::optional<Guard>& slot, Result<Guard> step, const ShutdownFlag& stop) {
  if (!step) return fail(std::move(step.error()));
  slot.emplace(std::move(*step));
  return check_stop(stop);
}

// The same for a step that may leave nothing to hold.
template <class Guard>
Result<void> hold(std::optional<Guard>& slot, Result<std::optional<Guard>> step, const ShutdownFlag& stop) {
  if (!step) return fail(std::move(step.error()));
  if (*step) slot.emplace(std::move(**step));
  return check_stop(stop);
}

}  // namespace

void Connection::run(const ShutdownFlag& stop) {
  run_pump(*tun_, {data_plane_->socket.get(), mesh_ ? mesh_->socket() : -1}, *data_plane_->peers,
           *data_plane_->stats, stop);
}

Result<void> Connection::set_up(const ConnectPlan& plan, const ShutdownFlag& stop) {
  // Front ends refuse it earlier with their own words.
  if (plan.settings.kill_switch && !plan.settings.full_tunnel) {
    return fail("the kill switch needs full-tunnel mode");
  }
  // Without the right to change the network, the server would register a
  // client that never comes: refused before the join.
  if (auto allowed = require_network_admin(); !allowed) return allowed;
  if (plan.settings.full_tunnel) {
    if (auto held = hold(lock_, lock_full_tunnel(plan), stop); !held) return held;
  }

  Result<Joined> joined = join_server(plan, stop);
  if (!joined) return fail(std::move(joined.error()));
  address_ = joined->reply.address;
  address_v6_ = joined->reply.address_v6;
  endpoint_ = joined->endpoint;

  if (auto held = hold(tun_, open_interface(plan, *joined, stop), stop); !held) return held;
  const std::string& tun = tun_->name;

  if (plan.settings.kill_switch) {
    if (auto held = hold(kill_switch_, block_outside_traffic(plan, *joined, tun, record_, stop), stop); !held)
      return held;
  }
  if (plan.settings.full_tunnel) {
    if (auto held = hold(full_tunnel_, route_full_tunnel(plan, *joined, tun, record_, stop), stop); !held)
      return held;
  } else {
    if (auto held = hold(kept_paths_, route_split(plan, *joined, tun, record_, stop), stop); !held)
      return held;
  }

  if (auto held = hold(data_plane_, start_data_plane(plan, *joined, tun), stop); !held) return held;
  return hold(mesh_, start_mesh(plan, *joined, data_plane_->peers), stop);
}

Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan, const ShutdownFlag& stop) {
  // Whatever the connection holds when a step fails or a stop comes is
  // undone by its destructor on the way out.
  auto connection = std::make_unique<Connection>();
  if (auto done = connection->set_up(plan, stop); !done) return fail(std::move(done.error()));
  return connection;
}

}  // namespace ostrel
