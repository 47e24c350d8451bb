#include "connection/connection.hpp"

#include <bit>
#include <cstdio>
#include <net/if.h>
#include <random>
#include <unistd.h>
#include "base/privileges.hpp"
#include "base/progress_line.hpp"

namespace ostrel {
namespace {

std::optional<std::int64_t> unix_seconds(const std::optional<std::chrono::system_clock::time_point>& at) {
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
}

std::string prefix_text(const AllowedPrefix& prefix) {
  const std::uint32_t n = prefix.network;
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." +
         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) + "/" +
         std::to_string(std::popcount(prefix.mask));
}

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
Result<void> hold(std::optional<Guard>& slot, Result<std::optional<Guard>> step,
                  const ShutdownFlag& stop) {
  if (!step) return fail(std::move(step.error()));
  if (*step) slot.emplace(std::move(**step));
  return check_stop(stop);
}

}  // namespace

void Connection::run(const ShutdownFlag& stop) {
  bool handshake_now = false;
  if (!monitor_ && !stop.load()) {
    if (auto monitor = NetlinkMonitor::open(static_cast<int>(::if_nametoindex(tun_->name.c_str())))) {
      monitor_.emplace(std::move(*monitor));
      path_ = detect_outside_paths().of(endpoint_.family());
    } else {
      log("network changes are not followed: " + monitor.error());
    }
  }
  for (;;) {
    std::vector<LoopWatch> watches;
    if (status_) {
      // Answered on the loop's own thread, between two batches of packets.
      watches.push_back(
          {status_->fd(), [this] { status_->serve([this] { return status_answer(status()); }); }});
    }
    if (monitor_) {
      watches.push_back({monitor_->fd(), [this] {
                           if (monitor_->drain()) follow_path();
                         }});
    }
    PumpControl control;
    control.handshake_at_start = handshake_now;
    if (plan_.loop_log) control.line = [this](std::string_view line) { plan_.loop_log(line); };
    control.leave = [this] {
      // Offline, no join could succeed: the connection waits for a path.
      if (offline_) return false;
      PeerTable& peers = *data_plane_->peers;
      std::lock_guard guard(peers.lock);
      return session_lost(peers.server->instance, engine::boot_now());
    };
    // The server sends on the tunnel socket, the mesh links on the mesh one.
    const int tunnel_socket = data_plane_->socket.get();
    const int mesh_socket = mesh_ ? mesh_->socket() : -1;
    use_sockets(*data_plane_->peers, tunnel_socket, mesh_socket);
    const PumpEnd end = run_pump(*tun_, {tunnel_socket, mesh_socket}, *data_plane_->peers,
                                 *data_plane_->stats, stop, {}, {}, watches, control);
    if (end == PumpEnd::Stopped) return;
    if (!rejoin(stop)) {
      if (plan_.loop_log) {
        plan_.loop_log("shutdown");
      } else {
        write_progress_line("shutdown");
      }
      return;
    }
    handshake_now = true;
  }
}

void Connection::follow_path() {
  // The server's path is its own family's: an IPv6 server stays reachable
  // over an uplink with IPv6 alone.
  const OutsidePaths paths = detect_outside_paths();
  const std::optional<DefaultGateway>& now = paths.of(endpoint_.family());
  if (!now) {
    if (!offline_) {
      offline_ = true;
      reconnecting_->store(true);
      log("no network path: waiting for one");
    }
    return;
  }
  bool moved = false;
  if (full_tunnel_) {
    FullTunnelHooks hooks{.before_change =
                              [this](const RouteState& s) {
                                if (record_) (void)record_->save(s);
                              },
                          .stop = nullptr};
    moved = move_full_tunnel_path(full_tunnel_->change(), paths, joined_shape_.kept_path_addresses,
                                  false, hooks);
  }
  if (kept_paths_) {
    moved = move_kept_paths(kept_paths_->change(), tun_->name,
                            [this](const KeptPaths& kept) {
                              if (record_) (void)record_->save(kept);
                            }) ||
            moved;
  }
  const bool changed = !path_ || path_->gateway != now->gateway || path_->device != now->device;
  const bool back = offline_;
  path_ = *now;
  if (back) {
    offline_ = false;
    reconnecting_->store(false);
  }
  if (!changed && !moved && !back) return;
  // The line names the server's path; a move of the other family's kept
  // paths alone (the control server's) says nothing.
  if (changed || back) {
    log(std::string(back ? "network path back" : "network path changed") + ": via " + now->gateway +
        " dev " + now->device);
  }
  initiate_server_handshake(data_plane_->socket.get(), *data_plane_->peers);
}

void Connection::publish_addresses() {
  latest_addresses_->store(std::make_shared<const ShownAddresses>(
      ShownAddresses{address_, address_v6_, endpoint_.to_string()}));
}

bool Connection::rejoin(const ShutdownFlag& stop) {
  reconnecting_->store(true);
  log("server session lost: no answer for " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRejoinAfterSilence).count()) +
      " s; joining again");
  // Nobody serves the status socket while the loop is away: a stand-in
  // answers "reconnecting" meanwhile.
  std::optional<StatusStandIn> answering;
  if (status_) answering.emplace(*status_, status_answer(status()));
  // One line per attempt, written here: the join's own lines stay quiet.
  ConnectPlan quiet = plan_;
  quiet.log = {};
  std::mt19937 random{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int attempt = 1;; ++attempt) {
    Result<Joined> joined = join_server(quiet, stop);
    if (stop.load()) return false;
    Result<void> applied = joined ? apply_rejoin(std::move(*joined)) : fail(joined.error());
    if (stop.load()) return false;
    if (applied) {
      reconnecting_->store(false);
      return true;
    }
    const std::chrono::milliseconds wait = rejoin_delay(attempt, unit(random));
    const auto shown = std::chrono::duration_cast<std::chrono::duration<double>>(wait).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", shown);
    log("rejoin attempt " + std::to_string(attempt) + " failed: " + applied.error() +
        "; next attempt in " + seconds + " s");
    if (stop.wait_for(wait)) return false;
  }
}

Result<void> Connection::apply_rejoin(Joined joined) {
  // The mesh refresh thread shares the old table and asks for the list with
  // the old key: it goes first, and comes back for the new key below.
  mesh_.reset();
  // A new peer table for the new key pair and server key (the server's
  // engine instance starts without a session); the socket and counters stay.
  Result<std::shared_ptr<PeerTable>> renewed = make_server_peer_table(plan_, joined);
  if (!renewed) return fail(renewed.error());
  if (joined.endpoint.family() != data_plane_->socket_family) {
    // An endpoint of the other family needs a socket of its family.
    auto socket = open_udp_socket(plan_.settings.listen_port, joined.endpoint.family());
    if (!socket) return fail(plan_.bind_error_prefix + socket.error());
    data_plane_->socket = std::move(*socket);
    data_plane_->socket_family = joined.endpoint.family();
  }
  const std::string& tun = tun_->name;
  apply_interface_changes(plan_, joined_shape_, joined, tun, !plan_.settings.full_tunnel);
  if (full_tunnel_ && joined.kept_path_addresses != joined_shape_.kept_path_addresses) {
    // The server's new address gets its kept path (the old one's goes), on
    // the path outside the tunnel as it is now, each change recorded first.
    FullTunnelHooks hooks{.before_change =
                              [this](const RouteState& s) {
                                if (record_) (void)record_->save(s);
                              },
                          .stop = nullptr};
    (void)move_full_tunnel_path(full_tunnel_->change(), detect_outside_paths(),
                                joined.kept_path_addresses, true, hooks);
  }
  if (joined.endpoint != joined_shape_.endpoint) {
    if (kill_switch_) {
      // The new endpoint replaces the old one among the exceptions.
      std::vector<KillSwitchException> exceptions{{Transport::Udp, joined.endpoint}};
      for (const KillSwitchException& e : kill_switch_->rules().exceptions) {
        if (e.transport != Transport::Udp) exceptions.push_back(e);
      }
      if (auto updated = kill_switch_->update_exceptions(std::move(exceptions)); !updated) {
        log("kill switch: " + updated.error());
      }
    }
    log("server endpoint changed: " + joined_shape_.endpoint.to_string() + " -> " +
        joined.endpoint.to_string());
  }
  // The loop is away and the mesh thread stopped: nobody else holds the old
  // table, which goes here.
  data_plane_->peers = std::move(*renewed);
  address_ = joined.reply.address;
  address_v6_ = joined.reply.address_v6;
  endpoint_ = joined.endpoint;
  publish_addresses();
  joined_shape_ = shape_of(joined);
  log("rejoined: public key " + joined.public_key + ", address " + joined.reply.address);
  if (auto mesh = start_mesh(plan_, joined, data_plane_->peers)) {
    if (*mesh) mesh_.emplace(std::move(**mesh));
  } else {
    log(mesh.error());
  }
  return {};
}

ConnectionStatus Connection::status() const {
  ConnectionStatus s;
  s.pid = ::getpid();
  s.server = server_;
  s.endpoint = endpoint_.to_string();
  s.interface = tun_->name;
  s.address = address_;
  s.full_tunnel = full_tunnel_up();
  s.started = started_;
  const PeerTable& peers = *data_plane_->peers;
  s.rx_bytes = data_plane_->stats->rx.load();
  s.tx_bytes = data_plane_->stats->tx.load();
  std::lock_guard guard(data_plane_->peers->lock);
  const engine::Instance& server = peers.server->instance;
  s.latest_handshake = unix_seconds(server.latest_handshake());
  // Connected while a session with the server is in use.
  s.state = s.latest_handshake && server.ready() ? ConnectionStatus::State::Connected
                                                 : ConnectionStatus::State::Connecting;
  if (reconnecting_->load()) s.state = ConnectionStatus::State::Reconnecting;
  if (!mesh_) return s;
  for (const auto& peer : peers.links) {
    MeshLinkStatus link;
    link.public_key = peer->key_text;
    if (peer->endpoint) link.endpoint = peer->endpoint->to_string();
    for (const AllowedPrefix& prefix : peer->prefixes)
      link.allowed_ips.push_back(prefix_text(prefix));
    link.latest_handshake = unix_seconds(peer->instance.latest_handshake());
    link.rx_bytes = peer->own_traffic.rx.load();
    link.tx_bytes = peer->own_traffic.tx.load();
    s.mesh_links.push_back(std::move(link));
  }
  return s;
}

Result<void> Connection::set_up(const ConnectPlan& plan, const ShutdownFlag& stop) {
  // Front ends refuse it earlier with their own words.
  if (plan.settings.kill_switch && !plan.settings.full_tunnel) {
    return fail("the kill switch needs full-tunnel mode");
  }
  // Without the right to change the network, the server would register a
  // client that never comes: refused before the join.
  if (auto allowed = require_network_admin(); !allowed) return allowed;

  // The status socket first, so that the set-up can be seen too: until the
  // data plane serves it, a thread of its own answers with what the plan
  // says. The status is a window onto the connection, not part of it:
  // without its socket the connection goes on, and says why.
  server_ = plan.settings.server;
  started_ = unix_now();
  std::optional<StatusStandIn> setting_up;
  if (auto status = StatusSocket::open(plan.status_folder)) {
    status_.emplace(std::move(*status));
    ConnectionStatus so_far;
    so_far.state = ConnectionStatus::State::Connecting;
    so_far.pid = ::getpid();
    so_far.server = server_;
    so_far.full_tunnel = plan.settings.full_tunnel;
    so_far.started = started_;
    setting_up.emplace(*status_, status_answer(so_far));
  } else if (plan.log) {
    plan.log("status socket unavailable: " + status.error());
  }

  if (plan.settings.full_tunnel) {
    if (auto held = hold(lock_, lock_full_tunnel(plan), stop); !held) return held;
  }

  Result<Joined> joined = join_server(plan, stop);
  if (!joined) return fail(std::move(joined.error()));
  plan_ = plan;
  joined_shape_ = shape_of(*joined);
  address_ = joined->reply.address;
  address_v6_ = joined->reply.address_v6;
  endpoint_ = joined->endpoint;
  publish_addresses();

  if (auto held = hold(tun_, open_interface(plan, *joined, stop), stop); !held) return held;
  const std::string& tun = tun_->name;

  if (plan.settings.kill_switch) {
    if (auto held =
            hold(kill_switch_, block_outside_traffic(plan, *joined, tun, record_, stop), stop);
        !held)
      return held;
  }
  if (plan.settings.full_tunnel) {
    if (auto held = hold(full_tunnel_, route_full_tunnel(plan, *joined, tun, record_, stop), stop);
        !held)
      return held;
  } else {
    if (auto held = hold(kept_paths_, route_split(plan, *joined, tun, record_, stop), stop); !held)
      return held;
  }

  if (auto held = hold(data_plane_, start_data_plane(plan, *joined, tun), stop); !held) return held;
  return hold(mesh_, start_mesh(plan, *joined, data_plane_->peers), stop);
}

Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan,
                                                         const ShutdownFlag& stop) {
  // Whatever the connection holds when a step fails or a stop comes is
  // undone by its destructor on the way out.
  auto connection = std::make_unique<Connection>();
  if (auto done = connection->set_up(plan, stop); !done) return fail(std::move(done.error()));
  return connection;
}

}  // namespace ostrel
