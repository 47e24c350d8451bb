#include "vpn/connect.hpp"

#include <system_error>
#include <thread>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"
#include "base/shown_text.hpp"
#include "main/options.hpp"
#include "route/ip.hpp"
#include "vpn/keys.hpp"
#include "vpn/prefix.hpp"

namespace ostrel {
namespace {

constexpr std::uint16_t kWireGuardPort = 51820;

void log_line(const ConnectSettings& settings, const std::string& text) {
  if (settings.log) settings.log(text);
}

// Where datagrams for the server go. A literal endpoint in the reply is used
// as it is; otherwise the server setting's host at the WireGuard port.
Result<SocketAddress> choose_endpoint(const ConnectSettings& settings, const std::string& server,
                                      const JoinResponse& reply) {
  if (reply.server_endpoint) {
    if (auto literal = parse_socket_address(*reply.server_endpoint)) return *literal;
  }
  auto resolved = resolve_server_endpoint(server);
  if (resolved) return resolved;
  if (settings.front_end == FrontEndKind::CommandLine) return resolved;
  // The window falls back to the server setting's own literal address when a
  // named endpoint cannot be resolved. A setting that is no address at all
  // ends the attempt: a tunnel to an invented address would reach nothing.
  if (reply.server_endpoint) {
    if (auto v4 = parse_ipv4_address(server)) return SocketAddress::ipv4(*v4, kWireGuardPort);
    if (auto v6 = parse_ipv6_address(server)) return SocketAddress::ipv6(*v6, kWireGuardPort);
  }
  return fail("endpoint: " + resolved.error());
}

// Split mode: the own subnet, the peers' allowed prefixes (both through the
// route safety rules of route/route_policy.hpp) and (command line) the
// configured network, all into the tunnel. Failures are no reason to stop.
KeptPaths add_split_routes(const ConnectSettings& settings, const JoinResponse& reply,
                           const IpPrefix& assigned, const std::string& tun,
                           const std::vector<ProtectedAddress>& protect) {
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
  const auto log = [&](const std::string& line) { log_line(settings, line); };
  KeptPaths kept = install_split_routes(server_routes, protect, tun, log);
  if (settings.front_end == FrontEndKind::CommandLine && settings.vpn_network) {
    if (const auto network = parse_ipv4_prefix(*settings.vpn_network)) {
      (void)add_route(network->v4(), network->prefix_len, tun);
      log_line(settings, "added route " + *settings.vpn_network);
    }
  }
  return kept;
}

// A pinned key that the reply does not name ends the attempt.
Result<void> check_pinned_key(const ConnectSettings& settings, const PublicKey& server_key,
                              const std::string& reply_key) {
  if (!settings.server_key) return {};
  const auto pinned = decode_server_key(*settings.server_key);
  if (!pinned) return fail("invalid pinned server key: " + pinned.error());
  if (*pinned == server_key) return {};
  return fail("server key mismatch: the server answered with " + shown_body(reply_key) +
              ", not the pinned key " + key_to_text(*pinned));
}

}  // namespace

std::vector<std::string> keep_reachable_addresses(const SocketAddress& endpoint, const std::string& server) {
  std::vector<std::string> list{endpoint.ip_text()};
  const std::string lookup = server.find(':') != std::string::npos ? server : server + ":9190";
  if (auto addresses = resolve_address_text(lookup); addresses && !addresses->empty()) {
    const std::string host = addresses->front().ip_text();
    if (host != list.front()) list.push_back(host);
  }
  return list;
}

Result<Connection> establish_connection(const ConnectSettings& settings,
                                        std::shared_ptr<const ShutdownFlag> stop) {
  const bool cli = settings.front_end == FrontEndKind::CommandLine;

  auto keys = generate_key_pair();
  if (!keys) return fail(keys.error());
  const std::string public_key = key_to_text(keys->public_key);
  log_line(settings, "public key: " + public_key);

  const std::string name = settings.name.empty() && !cli ? default_client_name() : settings.name;
  auto reply = join(settings.server, settings.control_port, settings.token, public_key, name);
  if (!reply) return fail(reply.error());

  auto server_key = decode_server_key(reply->server_public_key);
  if (!server_key) return fail(server_key.error());
  if (auto pinned = check_pinned_key(settings, *server_key, reply->server_public_key); !pinned)
    return fail(pinned.error());
  log_line(settings, "assigned address: " + reply->address);

  auto assigned = parse_ipv4_prefix(reply->address);
  if (!assigned) return fail(assigned.error());

  // The https form of the setting, as "host:port", for the address rules.
  const std::string server_host = server_host_setting(settings.server);
  auto endpoint = choose_endpoint(settings, server_host, *reply);
  if (!endpoint) return fail(endpoint.error());

  const auto keep = keep_reachable_addresses(*endpoint, server_host);
  // Split mode reads the paths to the server and the gateway now: the TUN
  // interface's own subnet may cover them once it has its address.
  std::vector<ProtectedAddress> protect;
  if (!settings.internet) protect = protected_addresses(keep);

  // Segmentation offloads where the kernel grants them; a plain device
  // otherwise, with the same errors as open_tun.
  auto tun = open_tun_with_offloads(static_cast<std::uint32_t>(settings.mtu));
  if (!tun) return fail(tun.error());
  set_ipv4_address(tun->name, assigned->v4(), assigned->prefix_len);

  if (reply->address_v6) {
    if (const auto v6 = parse_ipv6_prefix(*reply->address_v6)) {
      add_ipv6_address(tun->name, v6->address_text(), v6->prefix_len);
      log_line(settings, "ipv6 address: " + *reply->address_v6);
    }
  }
  bring_interface_up(tun->name);

  std::optional<RouteState> routes;
  KeptPaths kept_paths;
  if (!settings.internet) {
    kept_paths = add_split_routes(settings, *reply, *assigned, tun->name, protect);
  } else {
    std::optional<std::string> network = reply->vpn_network;
    if (!network && cli) network = settings.vpn_network;
    const bool ipv6 = reply->vpn_network_v6.has_value();
    auto state = enable_full_tunnel(keep, tun->name, network, ipv6, settings.resolver_files);
    if (state) {
      routes = std::move(*state);
      log_line(settings, std::string("internet routing enabled (v6=") + (ipv6 ? "true" : "false") + ")");
    } else if (cli) {
      log_line(settings, "internet setup failed: " + state.error());
    } else {
      return fail("internet setup failed: " + state.error());
    }
  }
  // From here on a failure must undo full-tunnel mode before the interface goes.
  const auto undo_routes = [&] {
    if (routes) disable_full_tunnel(*routes);
    release_kept_paths(kept_paths);
  };

  auto socket = open_tunnel_socket(settings.listen_port);
  if (!socket) {
    undo_routes();
    return fail((cli ? "failed to bind UDP: " : "UDP bind: ") + socket.error());
  }
  log_line(settings, "tun=" + tun->name + ", addr=" + reply->address + ", endpoint=" + endpoint->to_string() +
                         ", udp=:" + std::to_string(settings.listen_port));

  // Padding stops at the interface's MTU, so a full-size packet makes a
  // datagram of exactly MTU + 32 bytes.
  engine::InstanceConfig engine_config;
  engine_config.mtu = static_cast<std::size_t>(settings.mtu);
  auto instance = engine::create_instance(keys->private_key, *server_key, engine_config);
  if (!instance) {
    undo_routes();
    return fail(instance.error());
  }

  auto peers = make_peer_table(keys->private_key, std::move(*instance), *endpoint, engine_config);
  if (!peers) {
    undo_routes();
    return fail(peers.error());
  }

  Connection connection{
      .tun = std::move(*tun),
      .routes = std::move(routes),
      .kept_paths = kept_paths,
      .socket = std::move(*socket),
      .peers = std::move(*peers),
      .stats = std::make_shared<TunnelStats>(),
      .mesh_socket = UniqueFd(),
      .address = reply->address,
      .address_v6 = reply->address_v6,
      .endpoint = *endpoint,
      .public_key = public_key,
  };

  if (reply->mesh.value_or(false)) {
    const auto mesh_port = static_cast<std::uint16_t>(settings.listen_port + 1);
    auto mesh_socket = open_mesh_socket(mesh_port);
    if (!mesh_socket) {
      // Every peer stays reachable through the server; only the direct
      // paths are missing, so the connection goes on without them.
      log_line(settings, "mesh mode disabled: " + mesh_socket.error());
    } else {
      if (reply->mesh_peers) {
        update_mesh_peers(*connection.peers, parse_mesh_peers(*reply->mesh_peers), public_key);
      }
      log_line(settings, "mesh mode enabled, port=" + std::to_string(mesh_port) + ", peers=" +
                             std::to_string(reply->mesh_peers ? reply->mesh_peers->size() : 0));
      try {
        std::thread(run_mesh_refresh, settings.server, settings.control_port, settings.token, public_key,
                    connection.peers, stop)
            .detach();
      } catch (const std::system_error& error) {
        if (connection.routes) disable_full_tunnel(*connection.routes);
        release_kept_paths(connection.kept_paths);
        return fail(std::string("failed to start the mesh refresh thread: ") + error.what());
      }
      connection.mesh_socket = std::move(*mesh_socket);
    }
  }
  return connection;
}

void run_connection(Connection connection, const ShutdownFlag& stop) {
  run_pump(connection.tun, {connection.socket.get(), connection.mesh_socket.get()}, *connection.peers,
           *connection.stats, stop);
  if (connection.routes) disable_full_tunnel(*connection.routes);
  release_kept_paths(connection.kept_paths);
  connection.peers.reset();
  connection.mesh_socket.reset();
  connection.socket.reset();
  connection.tun.fd.reset();
}

}  // namespace ostrel
