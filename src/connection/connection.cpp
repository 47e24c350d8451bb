#include "connection/connection.hpp"

#include <system_error>

#include "api/address.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"
#include "mesh/mesh.hpp"
#include "base/shown_text.hpp"
#include "route/ip.hpp"
#include "route/route_policy.hpp"
#include "engine/keys.hpp"
#include "base/ip_prefix.hpp"

namespace ostrel {
namespace {

void log_line(const ConnectPlan& plan, const std::string& text) {
  if (plan.log) plan.log(text);
}

// The server setting's own address at the WireGuard port, looked up once
// and only when something needs it.
class ServerAddress {
 public:
  ServerAddress(const std::string& server, const ShutdownFlag& stop) : server_(server), stop_(stop) {}
  const Result<SocketAddress>& get() {
    if (!resolved_) resolved_ = resolve_server_endpoint(server_, &stop_);
    return *resolved_;
  }

 private:
  const std::string& server_;
  const ShutdownFlag& stop_;
  std::optional<Result<SocketAddress>> resolved_;
};

// Where datagrams for the server go. A literal endpoint in the reply is used
// as it is; otherwise the server setting's host at the WireGuard port.
Result<SocketAddress> choose_endpoint(const ConnectPlan& plan, const std::string& server_host,
                                      const JoinResponse& reply, ServerAddress& server) {
  if (reply.server_endpoint) {
    if (auto literal = parse_socket_address(*reply.server_endpoint)) return *literal;
  }
  const Result<SocketAddress>& resolved = server.get();
  if (resolved) return resolved;
  if (!plan.endpoint_falls_back_to_setting) return fail(resolved.error());
  // The window falls back to the server setting's own literal address when a
  // named endpoint cannot be resolved. A setting that is no address at all
  // ends the attempt: a tunnel to an invented address would reach nothing.
  if (reply.server_endpoint) {
    if (auto v4 = parse_ipv4_address(server_host)) return SocketAddress::ipv4(*v4, kWireGuardPort);
    if (auto v6 = parse_ipv6_address(server_host)) return SocketAddress::ipv6(*v6, kWireGuardPort);
  }
  return fail("endpoint: " + resolved.error());
}

// Split mode: the own subnet and the peers' allowed prefixes (both through
// the route safety rules of route/route_policy.hpp) and (when the plan says
// so) the configured network, all into the tunnel. Failures are no reason
// to stop; a stop request is, between any two route additions.
KeptPaths add_split_routes(const ConnectPlan& plan, const JoinResponse& reply,
                           const IpPrefix& assigned, const std::string& tun,
                           const std::vector<ProtectedAddress>& protect,
                           const SplitRouteHooks& hooks) {
  std::vector<Ipv4Route> server_routes;
  if (assigned.prefix_len < 32) {
    const std::uint32_t network = ipv4_to_u32(assigned.v4()) & prefix_mask(assigned.prefix_len);
    server_routes.push_back({u32_to_ipv4(network), assigned.prefix_len});
  }
  for (const std::string& text : peer_allowed_prefixes(reply.peers)) {
    const auto prefix = parse_ipv4_prefix(text);
    if (!prefix || prefix->v4() == assigned.v4()) continue;
    server_routes.push_back({prefix->v4(), prefix->prefix_len});
  }
  const auto log = [&](const std::string& line) { log_line(plan, line); };
  KeptPaths kept = install_split_routes(server_routes, protect, tun, log, hooks);
  if (hooks.stop != nullptr && hooks.stop->load()) return kept;
  if (plan.route_configured_network && plan.vpn_network) {
    if (const auto network = parse_ipv4_prefix(*plan.vpn_network)) {
      (void)add_route(network->v4(), network->prefix_len, tun);
      log_line(plan, "added route " + *plan.vpn_network);
    }
  }
  return kept;
}

// A pinned key that the reply does not name ends the attempt.
Result<void> check_pinned_key(const ConnectPlan& plan, const PublicKey& server_key,
                              const std::string& reply_key) {
  if (!plan.server_key) return {};
  const auto pinned = decode_public_key(*plan.server_key, KeyText::MayRunLonger);
  if (!pinned) return fail("invalid pinned server key: " + pinned.error());
  if (*pinned == server_key) return {};
  return fail("server key mismatch: the server answered with " + shown_body(reply_key) +
              ", not the pinned key " + key_to_text(*pinned));
}

}  // namespace

std::vector<std::string> keep_reachable_addresses(const SocketAddress& endpoint,
                                                  const std::optional<SocketAddress>& server) {
  std::vector<std::string> list{endpoint.ip_text()};
  if (server && server->ip_text() != list.front()) list.push_back(server->ip_text());
  return list;
}

void Connection::run(const ShutdownFlag& stop) {
  run_pump(*tun_, {socket_.get(), mesh_ ? mesh_->socket() : -1}, *peers_, *stats_, stop);
}

Result<std::unique_ptr<Connection>> establish_connection(const ConnectPlan& plan, const ShutdownFlag& stop) {
  // Whatever is in `c` when a step fails or a stop comes is undone by its
  // destructor on the way out.
  auto c = std::make_unique<Connection>();
  const auto stopped = [&] { return stop.load(); };
  const auto give_up = [](std::string error) -> Result<std::unique_ptr<Connection>> {
    return fail(std::move(error));
  };
#define OSTREL_STOP_POINT() \
  if (stopped()) return give_up("stopped")

  if (plan.internet) {
    // Before the join: a second full-tunnel connection is refused before the
    // server hears of it.
    auto lock = FullTunnelLock::acquire(plan.state_folder);
    if (!lock) return give_up(lock.error());
    c->lock_.emplace(std::move(*lock));
  }
  OSTREL_STOP_POINT();

  auto keys = generate_key_pair();
  if (!keys) return give_up(keys.error());
  const std::string public_key = key_to_text(keys->public_key);
  log_line(plan, "public key: " + public_key);
  OSTREL_STOP_POINT();

  if (!plan.control) return give_up(plan.control.error());
  auto reply = join_at(*plan.control, plan.token, public_key, plan.name, &stop);
  OSTREL_STOP_POINT();
  if (!reply) return give_up(reply.error());

  auto server_key = decode_public_key(reply->server_public_key, KeyText::MayRunLonger);
  if (!server_key) return give_up(server_key.error());
  if (auto pinned = check_pinned_key(plan, *server_key, reply->server_public_key); !pinned)
    return give_up(pinned.error());
  log_line(plan, "assigned address: " + reply->address);

  auto assigned = parse_ipv4_prefix(reply->address);
  if (!assigned) return give_up(assigned.error());

  // The https form of the setting, as "host:port", for the address rules.
  const std::string server_host = server_host_setting(plan.server);
  ServerAddress server_address(server_host, stop);
  auto endpoint = choose_endpoint(plan, server_host, *reply, server_address);
  OSTREL_STOP_POINT();
  if (!endpoint) return give_up(endpoint.error());

  std::optional<SocketAddress> server_resolved;
  if (const auto& resolved = server_address.get()) server_resolved = *resolved;
  OSTREL_STOP_POINT();
  const auto keep = keep_reachable_addresses(*endpoint, server_resolved);
  // Split mode reads the paths to the server and the gateway now: the TUN
  // interface's own subnet may cover them once it has its address.
  std::vector<ProtectedAddress> protect;
  if (!plan.internet) protect = protected_addresses(keep);
  OSTREL_STOP_POINT();
  c->address_ = reply->address;
  c->address_v6_ = reply->address_v6;
  c->endpoint_ = *endpoint;

  // Segmentation offloads where the kernel grants them; a plain device
  // otherwise, with the same errors as open_tun.
  auto tun = open_tun_with_offloads(plan.mtu);
  if (!tun) return give_up(tun.error());
  c->tun_.emplace(std::move(*tun));
  const std::string& tun_name = c->tun_->name;
  set_ipv4_address(tun_name, assigned->v4(), assigned->prefix_len);
  OSTREL_STOP_POINT();

  if (reply->address_v6) {
    if (const auto v6 = parse_ipv6_prefix(*reply->address_v6)) {
      add_ipv6_address(tun_name, v6->address_text(), v6->prefix_len);
      log_line(plan, "ipv6 address: " + *reply->address_v6);
    }
  }
  bring_interface_up(tun_name);
  OSTREL_STOP_POINT();

  if (!plan.internet) {
    // Host routes that keep the server's path outlive the interface: each is
    // recorded before it is added and held by its guard.
    SplitRouteHooks hooks{.before_change =
                              [&](const KeptPaths& kept) {
                                if (!c->record_) {
                                  if (auto record = CrashRecord::create(plan.state_folder))
                                    c->record_.emplace(std::move(*record));
                                }
                                if (c->record_) (void)c->record_->save(kept);
                              },
                          .stop = &stop};
    KeptPaths kept = add_split_routes(plan, *reply, *assigned, tun_name, protect, hooks);
    if (!kept.added.empty()) c->kept_paths_.emplace(std::move(kept));
    OSTREL_STOP_POINT();
  } else {
    std::optional<std::string> network = reply->vpn_network;
    if (!network && plan.use_configured_network_for_dns) network = plan.vpn_network;
    const bool ipv6 = reply->vpn_network_v6.has_value();

    Result<RouteState> state = fail("");
    auto record = CrashRecord::create(plan.state_folder);
    if (record) {
      c->record_.emplace(std::move(*record));
      // Written once now, so that a record that cannot be kept stops the
      // set-up before it changes anything.
      if (auto first = c->record_->save(RouteState{}); !first) {
        record = fail("cannot keep a crash record in " + plan.state_folder + ": " + first.error());
      }
    }
    if (!record) {
      state = fail(record.error());
    } else {
      FullTunnelHooks hooks{.before_change = [&](const RouteState& s) { (void)c->record_->save(s); },
                            .stop = &stop};
      state = enable_full_tunnel(keep, tun_name, network, ipv6, plan.resolver_files, hooks);
    }
    OSTREL_STOP_POINT();
    if (state) {
      const std::optional<std::string> note = state->dns_note;
      c->full_tunnel_.emplace(std::move(*state));
      log_line(plan, std::string("internet routing enabled (v6=") + (ipv6 ? "true" : "false") + ")");
      if (note) log_line(plan, *note);
    } else if (plan.full_tunnel_required) {
      return give_up("internet setup failed: " + state.error());
    } else {
      log_line(plan, "internet setup failed: " + state.error());
    }
  }
  OSTREL_STOP_POINT();

  auto socket = open_tunnel_socket(plan.listen_port);
  if (!socket) return give_up(plan.bind_error_prefix + socket.error());
  c->socket_ = std::move(*socket);
  log_line(plan, "tun=" + tun_name + ", addr=" + reply->address + ", endpoint=" + endpoint->to_string() +
                     ", udp=:" + std::to_string(plan.listen_port));

  // Padding stops at the interface's MTU, so a full-size packet makes a
  // datagram of exactly MTU + 32 bytes.
  engine::InstanceConfig engine_config;
  engine_config.mtu = static_cast<std::size_t>(plan.mtu);
  auto instance = engine::create_instance(keys->private_key, *server_key, engine_config);
  if (!instance) return give_up(instance.error());
  auto peers = make_peer_table(keys->private_key, std::move(*instance), *endpoint, engine_config);
  if (!peers) return give_up(peers.error());
  c->peers_ = std::move(*peers);
  c->stats_ = std::make_shared<TunnelStats>();
  OSTREL_STOP_POINT();

  if (reply->mesh.value_or(false)) {
    const auto mesh_port = static_cast<std::uint16_t>(plan.listen_port + 1);
    auto mesh_socket = open_mesh_socket(mesh_port);
    if (!mesh_socket) {
      // Every peer stays reachable through the server; only the direct
      // paths are missing, so the connection goes on without them.
      log_line(plan, "mesh mode disabled: " + mesh_socket.error());
    } else {
      const MeshBounds bounds = mesh_bounds(reply->vpn_network, reply->address);
      const LogLine log = plan.log;
      if (!plan.control->tls_host) {
        log_line(plan, "mesh mode over plain HTTP: the peer list is not authenticated (anyone on the path "
                       "can change it); use an https:// server setting");
      }
      const std::size_t listed = reply->mesh_peers ? reply->mesh_peers->size() : 0;
      if (reply->mesh_peers) {
        update_mesh_peers(*c->peers_, parse_mesh_peers(*reply->mesh_peers), public_key, bounds, log);
        reply->mesh_peers.reset();
        release_free_memory();
      }
      log_line(plan, "mesh mode enabled, port=" + std::to_string(mesh_port) + ", peers=" +
                         std::to_string(listed));
      auto refresh_stop = std::make_shared<ShutdownFlag>();
      std::thread refresh;
      try {
        refresh = std::thread(run_mesh_refresh, plan.server, plan.control_port, plan.token,
                              public_key, c->peers_, refresh_stop, bounds, log);
      } catch (const std::system_error& error) {
        return give_up(std::string("failed to start the mesh refresh thread: ") + error.what());
      }
      c->mesh_.emplace(std::move(*mesh_socket), std::move(refresh_stop), std::move(refresh));
    }
  }
  OSTREL_STOP_POINT();
#undef OSTREL_STOP_POINT
  return c;
}

}  // namespace ostrel
