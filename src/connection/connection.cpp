#include "connection/connection.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <type_traits>
#include <unistd.h>
#include "base/ip_prefix.hpp"
#include "base/privileges.hpp"
#include "base/progress_line.hpp"
#include "connection/status_stand_in.hpp"
#include "mesh/mesh.hpp"
#include "route/outside_path.hpp"

namespace ostrel {
namespace {

std::optional<std::int64_t> unix_seconds(const std::optional<std::chrono::system_clock::time_point>& at) {
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
}

}  // namespace

template <class Guard>
Result<void> Connection::hold(std::optional<Guard>& slot, Result<Guard> step,
                              const ShutdownFlag& stop) {
  if (!step) return fail(std::move(step.error()));
  slot.emplace(std::move(*step));
  if constexpr (std::is_base_of_v<FollowsChanges, Guard>) followers_.push_back(&*slot);
  return check_stop(stop);
}

// The same for a step that may leave nothing to hold.
template <class Guard>
Result<void> Connection::hold(std::optional<Guard>& slot, Result<std::optional<Guard>> step,
                              const ShutdownFlag& stop) {
  if (!step) return fail(std::move(step.error()));
  if (!*step) return check_stop(stop);
  return hold(slot, Result<Guard>(std::move(**step)), stop);
}

void Connection::run(const ShutdownFlag& stop) {
  bool handshake_now = false;
  if (!mtu_probe_ && !stop.load()) probe_path_mtu();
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
    control.traffic_line_due = &traffic_line_due_;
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
    const PumpEnd end = run_pump(tun_->device(), {tunnel_socket, mesh_socket}, *data_plane_->peers,
                                 *data_plane_->stats, stop, {}, {}, watches, control);
    if (end == PumpEnd::Stopped) return;
    mtu_probe_.reset();  // it holds the old peer table
    if (!rejoin(stop)) {
      if (plan_.loop_log) {
        plan_.loop_log("shutdown");
      } else {
        write_progress_line("shutdown");
      }
      return;
    }
    probe_path_mtu();
    handshake_now = true;
  }
}

std::optional<DefaultGateway> Connection::server_path(const OutsidePaths& paths) const {
  // The route the kernel takes to the endpoint outside the tunnel
  // (route/outside_path.hpp): a default route, a LAN or a static route
  // alike. The paths of other addresses are beside the point.
  (void)paths;
  return outside_path_to(endpoint_.ip_text(), tun_->name());
}

void Connection::follow_path() {
  const OutsidePaths paths = detect_outside_paths();
  const std::optional<DefaultGateway> now = server_path(paths);
  if (!now) {
    if (!offline_) {
      offline_ = true;
      reconnecting_->store(true);
      log("no network path: waiting for one");
    }
    return;
  }
  PathChange change{
      .paths = paths,
      .server_path = *now,
      .server_path_new = !path_ || path_->gateway != now->gateway || path_->device != now->device,
      .back = offline_,
      .moved = false,
      // The kept paths follow the default routes of their
      // families, while the endpoint's family has one.
      .kept_paths_follow = paths.of(endpoint_.family()).has_value(),
      .locate_again = [this] { return outside_path_to(endpoint_.ip_text(), tun_->name()); },
      .before = path_};
  path_ = *now;
  if (change.back) {
    offline_ = false;
    reconnecting_->store(false);
  }
  // Each guard follows in set-up order: the routes move first, then the
  // data plane says so and tells the server.
  const ChangeContext context = change_context();
  for (FollowsChanges* guard : followers_) guard->on_path(context, change);
  path_ = change.server_path;
  if (change.server_path_new || change.back) probe_path_mtu();
}

void Connection::probe_path_mtu() {
  mtu_probe_.reset();
  const auto own = parse_ipv4_prefix(address_);
  const MeshBounds bounds = mesh_bounds(joined_shape_.reply.vpn_network, address_);
  const auto server = std::find_if(bounds.reserved.begin(), bounds.reserved.end(),
                                   [](const auto& r) { return r.what == "server's tunnel address"; });
  if (!own || server == bounds.reserved.end()) return;
  // The MTU the interface was opened with (the configured one, as the
  // kernel took it) is the most a probe asks for.
  const std::uint32_t ceiling = std::min<std::uint32_t>(tun_->device().mtu, 65535);
  mtu_probe_.emplace(PathMtuProbeSetup{.peers = data_plane_->peers,
                                       .tunnel_socket = data_plane_->socket.get(),
                                       .own_address = ipv4_to_u32(own->v4()),
                                       .server_address = server->address,
                                       .tun_name = tun_->name(),
                                       .bounds = {.floor = kIpv4MinimumMtu, .ceiling = ceiling},
                                       .ipv6_capable = address_v6_.has_value(),
                                       .log = plan_.log});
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
  // The traffic line keeps its rhythm meanwhile.
  const TrafficLineStandIn traffic_lines(data_plane_->stats, traffic_line_due_,
                                         kTrafficLineInterval, plan_.loop_log);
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

Result<void> Connection::apply_rejoin(const Joined& joined) {
  std::lock_guard changing(change_lock_);
  const ChangeContext context = change_context();
  // Last guard first: each lets go of the old join or readies the new one,
  // changing nothing outside the process; an error ends this attempt.
  for (auto guard = followers_.rbegin(); guard != followers_.rend(); ++guard) {
    if (Result<void> ready = (*guard)->ready_rejoin(context, joined); !ready) return ready;
  }
  // In set-up order: each takes the new join over.
  for (FollowsChanges* guard : followers_) guard->on_rejoin(context, joined);
  address_ = joined.reply.address;
  address_v6_ = joined.reply.address_v6;
  endpoint_ = joined.endpoint;
  publish_addresses();
  joined_shape_ = shape_of(joined);
  return {};
}

ConnectionStatus Connection::status() const {
  std::lock_guard changing(change_lock_);
  ConnectionStatus s;
  s.pid = ::getpid();
  s.server = server_;
  s.endpoint = endpoint_.to_string();
  s.interface = tun_->name();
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
  if (!mesh_ || !mesh_->on()) return s;
  for (const auto& peer : peers.links) {
    MeshLinkStatus link;
    link.public_key = peer->key_text;
    if (peer->endpoint) link.endpoint = peer->endpoint->to_string();
    for (const AllowedPrefix& prefix : peer->prefixes)
      link.allowed_ips.push_back(
          ipv4_prefix_text(u32_to_ipv4(prefix.network), std::popcount(prefix.mask)));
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
  } else {
    plan.log("status socket unavailable: " + status.error());
  }

  if (plan.settings.full_tunnel) {
    if (auto held = hold(lock_, lock_full_tunnel(plan), stop); !held) return held;
  }
  if (auto held = hold(record_, keep_crash_record(plan), stop); !held) return held;

  Result<Joined> joined = join_server(plan, stop);
  if (!joined) return fail(std::move(joined.error()));
  plan_ = plan;
  joined_shape_ = shape_of(*joined);
  address_ = joined->reply.address;
  address_v6_ = joined->reply.address_v6;
  endpoint_ = joined->endpoint;
  publish_addresses();

  if (auto held = hold(tun_, open_interface(plan, *joined, stop), stop); !held) return held;
  const std::string& tun = tun_->name();

  if (plan.settings.kill_switch) {
    if (auto held =
            hold(kill_switch_, block_outside_traffic(plan, *joined, tun, *record_, stop), stop);
        !held)
      return held;
  }
  if (plan.settings.full_tunnel) {
    if (auto held = hold(full_tunnel_, route_full_tunnel(plan, *joined, tun, *record_, stop), stop);
        !held)
      return held;
  } else {
    if (auto held = hold(split_routes_, route_split(plan, *joined, tun, *record_, stop), stop); !held)
      return held;
  }

  if (auto held = hold(data_plane_, start_data_plane(plan, *joined, tun), stop); !held) return held;
  if (auto held = hold(mesh_, start_mesh(plan, *joined, *data_plane_), stop); !held) return held;
  if (auto monitor = watch_paths(plan, tun)) {
    monitor_.emplace(std::move(*monitor));
    path_ = server_path(detect_outside_paths());
  }
  return check_stop(stop);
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
