#include "connection/steps.hpp"

#include <algorithm>
#include <fstream>
#include <net/if.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/mesh_peers.hpp"
#include "base/shown_text.hpp"
#include "mesh/mesh.hpp"
#include "route/ip.hpp"
#include "route/outside_path.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {
namespace {

// The server setting's own address at the WireGuard port, looked up once
// and only when something needs it.
class ServerAddress {
 public:
  ServerAddress(const std::string& server, const ShutdownFlag& stop)
      : server_(server), stop_(stop) {}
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

// A pinned key that the reply does not name ends the attempt.
Result<void> check_pinned_key(const ConnectPlan& plan, const PublicKey& server_key,
                              const std::string& reply_key) {
  if (!plan.settings.server_key) return {};
  const auto pinned = decode_public_key(*plan.settings.server_key, KeyText::MayRunLonger);
  if (!pinned) return fail("invalid pinned server key: " + pinned.error());
  if (*pinned == server_key) return {};
  return fail("server key mismatch: the server answered with " + shown_body(reply_key) +
              ", not the pinned key " + key_to_text(*pinned));
}

// Each change of full-tunnel mode saved to the record before it is made.
FullTunnelHooks recorded(CrashRecord& record, const ShutdownFlag* stop) {
  return {.before_change = [&record](const RouteState& s) { (void)record.save(s); }, .stop = stop};
}

// Each change of split mode's kept paths saved to the record before it is made.
std::function<void(const KeptPaths&)> recorded_kept_paths(CrashRecord& record) {
  return [&record](const KeptPaths& kept) { (void)record.save(kept); };
}

std::string cidr(const Ipv4Route& route) {
  return ipv4_to_string(route.address) + "/" + std::to_string(route.prefix_len);
}

bool same(const Ipv4Route& a, const Ipv4Route& b) {
  return a.address == b.address && a.prefix_len == b.prefix_len;
}

bool holds(const std::vector<Ipv4Route>& list, const Ipv4Route& route) {
  return std::any_of(list.begin(), list.end(), [&](const Ipv4Route& r) { return same(r, route); });
}

// The addresses given kept paths: the endpoint's address, then
// the server's own address when it is known and differs.
std::vector<std::string> kept_path_addresses(const SocketAddress& endpoint,
                                             const std::optional<SocketAddress>& server) {
  std::vector<std::string> list{endpoint.ip_text()};
  if (server && server->ip_text() != list.front()) list.push_back(server->ip_text());
  return list;
}

}  // namespace

std::optional<Ipv4Route> own_subnet(const IpPrefix& assigned) {
  if (assigned.prefix_len >= 32) return std::nullopt;
  const std::uint32_t network = ipv4_to_u32(assigned.v4()) & prefix_mask(assigned.prefix_len);
  return Ipv4Route{u32_to_ipv4(network), assigned.prefix_len};
}

std::vector<Ipv4Route> server_routes(const JoinResponse& reply, const IpPrefix& assigned) {
  std::vector<Ipv4Route> routes;
  if (const auto own = own_subnet(assigned)) routes.push_back(*own);
  for (const std::string& text : peer_allowed_prefixes(reply.peers)) {
    const auto prefix = parse_ipv4_prefix(text);
    if (!prefix || prefix->v4() == assigned.v4()) continue;
    routes.push_back({prefix->v4(), prefix->prefix_len});
  }
  return routes;
}

Result<void> check_stop(const ShutdownFlag& stop) {
  if (stop.load()) return fail("stopped");
  return {};
}

Result<FullTunnelLock> lock_full_tunnel(const ConnectPlan& plan) {
  return FullTunnelLock::acquire(plan.state_folder);
}

Result<CrashRecord> keep_crash_record(const ConnectPlan& plan) {
  auto record = CrashRecord::create(plan.state_folder);
  if (!record)
    return fail("cannot keep a crash record in " + plan.state_folder + ": " + record.error());
  return record;
}

JoinedShape shape_of(const Joined& joined) {
  return {joined.reply, joined.assigned, joined.endpoint, joined.kept_path_addresses};
}

Result<Joined> join_server(const ConnectPlan& plan, const ShutdownFlag& stop) {
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  Joined joined;
  auto keys = generate_key_pair();
  if (!keys) return fail(keys.error());
  joined.keys = std::move(*keys);
  joined.public_key = key_to_text(joined.keys.public_key);
  plan.log("public key: " + joined.public_key);
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());

  if (!plan.control) return fail(plan.control.error());
  std::string refusal;
  auto reply = join_at(*plan.control, plan.settings.token, joined.public_key,
                       plan.settings.client_name, &stop, &refusal);
  // A stop cuts the join short: its error is the stop, not the join's.
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  if (!reply) {
    // The status and the server's own words, before the reply's decoding error.
    if (!refusal.empty()) plan.log(refusal);
    return fail(reply.error());
  }
  joined.reply = std::move(*reply);

  auto server_key = decode_public_key(joined.reply.server_public_key, KeyText::MayRunLonger);
  if (!server_key) return fail(server_key.error());
  if (auto pinned = check_pinned_key(plan, *server_key, joined.reply.server_public_key); !pinned)
    return fail(pinned.error());
  joined.server_key = *server_key;
  plan.log("assigned address: " + joined.reply.address);

  auto assigned = parse_ipv4_prefix(joined.reply.address);
  if (!assigned) return fail(assigned.error());
  joined.assigned = *assigned;
  // A network the reply's own address does not vouch for gives nothing: no
  // mesh limits, no server tunnel address, no name server come from it.
  if (const auto refused = vpn_network_refusal(joined.reply)) {
    plan.log("vpn_network " + shown_body(*joined.reply.vpn_network, 64) + " ignored: " + *refused);
    joined.reply.vpn_network.reset();
  }

  // The https form of the setting, as "host:port", for the address rules.
  const std::string server_host = server_host_setting(plan.settings.server);
  ServerAddress server_address(server_host, stop);
  auto endpoint = choose_endpoint(plan, server_host, joined.reply, server_address);
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  if (!endpoint) return fail(endpoint.error());
  joined.endpoint = *endpoint;

  std::optional<SocketAddress> server_resolved;
  if (const auto& resolved = server_address.get()) server_resolved = *resolved;
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  joined.kept_path_addresses = kept_path_addresses(joined.endpoint, server_resolved);
  // Split mode reads the paths to the server and the gateway now: the TUN
  // interface's own subnet may cover them once it has its address.
  if (!plan.settings.full_tunnel) joined.protect = protected_addresses(joined.kept_path_addresses);
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  return joined;
}

Result<InterfaceGuard> open_interface(const ConnectPlan& plan, const Joined& joined,
                                      const ShutdownFlag& stop) {
  // Segmentation offloads where the kernel grants them; a plain device
  // otherwise, with the same errors as open_tun.
  auto tun = open_tun_with_offloads(static_cast<std::uint32_t>(plan.settings.mtu));
  if (!tun) return fail(tun.error());
  set_ipv4_address(tun->name, joined.assigned.v4(), joined.assigned.prefix_len);
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());

  if (joined.reply.address_v6) {
    if (const auto v6 = parse_ipv6_prefix(*joined.reply.address_v6)) {
      add_ipv6_address(tun->name, v6->address_text(), v6->prefix_len);
      plan.log("ipv6 address: " + *joined.reply.address_v6);
    }
  }
  bring_interface_up(tun->name);
  return InterfaceGuard(std::move(*tun));
}

void InterfaceGuard::on_rejoin(const ChangeContext& context, const Joined& after) {
  const JoinResponse& before = context.joined.reply;
  const JoinResponse& reply = after.reply;
  const std::string& tun = name();
  if (reply.address != before.address) {
    // With a secondary promoted when the primary goes, the interface keeps
    // an address throughout, and the kernel keeps the routes through it
    // (the full-tunnel routes among them): nothing leaks meanwhile.
    std::ofstream("/proc/sys/net/ipv4/conf/" + tun + "/promote_secondaries") << "1\n";
    (void)run_ip(ip_args::addr_add(reply.address, tun));
    (void)run_ip(ip_args::addr_del(before.address, tun));
    context.plan.log("address changed: " + before.address + " -> " + reply.address);
  }
  if (reply.address_v6 != before.address_v6) {
    if (reply.address_v6) {
      if (const auto v6 = parse_ipv6_prefix(*reply.address_v6))
        add_ipv6_address(tun, v6->address_text(), v6->prefix_len);
    }
    if (before.address_v6) (void)run_ip(ip_args::addr_del(*before.address_v6, tun));
    context.plan.log("ipv6 address: " + reply.address_v6.value_or("none"));
  }
}

Result<SplitRoutesGuard> route_split(const ConnectPlan& plan, const Joined& joined,
                                     const std::string& tun, CrashRecord& record,
                                     const ShutdownFlag& stop) {
  // Host routes that keep the server's path outlive the interface: each is
  // recorded before it is added. Failures of single routes are no reason to
  // stop; a stop request is, between any two route additions.
  const SplitRouteHooks hooks{.before_change = recorded_kept_paths(record),
                              .stop = &stop,
                              .made_by_kernel = own_subnet(joined.assigned)};
  const auto log = [&](const std::string& line) { plan.log(line); };
  SplitRoutesGuard kept(install_split_routes(server_routes(joined.reply, joined.assigned),
                                             joined.protect, tun, log, hooks));
  if (stop.load()) return kept;
  if (plan.route_configured_network && plan.settings.vpn_network) {
    if (const auto network = parse_ipv4_prefix(*plan.settings.vpn_network)) {
      (void)add_route(network->v4(), network->prefix_len, tun);
      plan.log("added route " + *plan.settings.vpn_network);
    }
  }
  return kept;
}

template <>
void SplitRoutesGuard::on_rejoin(const ChangeContext& context, const Joined& after) {
  // The own subnets' routes come and go with the addresses (the kernel's).
  const JoinedShape& before = context.joined;
  std::vector<Ipv4Route> old_routes = server_routes(before.reply, before.assigned);
  std::vector<Ipv4Route> new_routes = server_routes(after.reply, after.assigned);
  if (const auto own = own_subnet(before.assigned))
    std::erase_if(old_routes, [&](const Ipv4Route& r) { return same(r, *own); });
  if (const auto own = own_subnet(after.assigned))
    std::erase_if(new_routes, [&](const Ipv4Route& r) { return same(r, *own); });
  for (const Ipv4Route& route : old_routes) {
    if (holds(new_routes, route)) continue;
    (void)run_ip(ip_args::route_del(cidr(route), context.tun));
    context.plan.log("removed route " + cidr(route));
  }
  for (const Ipv4Route& route : new_routes) {
    if (holds(old_routes, route)) continue;
    (void)add_route(route.address, route.prefix_len, context.tun);
    context.plan.log("added route " + cidr(route));
  }
}

template <>
void SplitRoutesGuard::on_path(const ChangeContext& context, PathChange& change) {
  if (!change.kept_paths_follow) return;
  if (move_kept_paths(change_.change(), context.tun, recorded_kept_paths(context.record)))
    change.moved = true;
}

std::vector<KillSwitchException> kill_switch_exceptions(const SocketAddress& endpoint,
                                                        const std::vector<SocketAddress>& control) {
  std::vector<KillSwitchException> exceptions{{Transport::Udp, endpoint}};
  for (const SocketAddress& address : control) {
    const KillSwitchException e{Transport::Tcp, address};
    if (std::find(exceptions.begin(), exceptions.end(), e) == exceptions.end())
      exceptions.push_back(e);
  }
  return exceptions;
}

Result<BlockGuard> block_outside_traffic(const ConnectPlan& plan, const Joined& joined,
                                         const std::string& tun, CrashRecord& record,
                                         const ShutdownFlag& stop) {
  std::vector<SocketAddress> control;
  if (plan.control) {
    if (auto found = resolve_address_text(plan.control->address, &stop))
      control = std::move(*found);
  }
  if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
  if (auto noted = record.save_kill_switch(true); !noted) {
    return fail("cannot keep a crash record in " + plan.state_folder + ": " + noted.error());
  }
  auto guard = KillSwitchGuard::install(
      {.tun_name = tun, .exceptions = kill_switch_exceptions(joined.endpoint, control)});
  if (!guard) return fail(guard.error());
  plan.log("kill switch on: traffic outside the VPN is blocked");
  return BlockGuard(std::move(*guard), std::move(control));
}

void BlockGuard::on_rejoin(const ChangeContext& context, const Joined& after) {
  if (after.endpoint == context.joined.endpoint) return;
  if (auto updated = table_.update_exceptions(kill_switch_exceptions(after.endpoint, control_));
      !updated) {
    context.plan.log("kill switch: " + updated.error());
  }
}

Result<std::optional<FullTunnelGuard>> route_full_tunnel(const ConnectPlan& plan,
                                                         const Joined& joined,
                                                         const std::string& tun, CrashRecord& record,
                                                         const ShutdownFlag& stop) {
  std::optional<std::string> network = joined.reply.vpn_network;
  if (!network && plan.use_configured_network_for_dns) network = plan.settings.vpn_network;
  const bool ipv6 = joined.reply.vpn_network_v6.has_value();

  const auto set_up = [&]() -> Result<RouteState> {
    // Written once now, so that a record that cannot be kept stops the
    // set-up before it changes anything.
    if (auto first = record.save(RouteState{}); !first) {
      return fail("cannot keep a crash record in " + plan.state_folder + ": " + first.error());
    }
    return enable_full_tunnel(joined.kept_path_addresses, tun, network, ipv6, plan.resolver_files,
                              recorded(record, &stop));
  };
  Result<RouteState> state = set_up();
  if (!state) {
    if (auto go_on = check_stop(stop); !go_on) return fail(go_on.error());
    // With the kill switch nothing outside the tunnel could be reached.
    if (plan.full_tunnel_required || plan.settings.kill_switch) {
      return fail("internet setup failed: " + state.error());
    }
    plan.log("internet setup failed: " + state.error());
    return std::nullopt;
  }
  const std::optional<std::string> note = state->dns_note;
  const std::optional<std::string> resolved = state->resolved_server;
  const std::optional<std::string> in_file = state->dns_server;
  std::optional<FullTunnelGuard> guard(std::in_place, std::move(*state));
  if (stop.load()) return guard;  // undone by the caller's stop check
  plan.log(std::string("internet routing enabled (v6=") + (ipv6 ? "true" : "false") + ")");
  if (resolved) plan.log("DNS through systemd-resolved: " + *resolved + " on " + tun);
  if (in_file) plan.log("DNS through " + plan.resolver_files.resolver + ": " + *in_file);
  if (note) plan.log(*note);
  return guard;
}

template <>
void FullTunnelGuard::on_rejoin(const ChangeContext& context, const Joined& after) {
  if (after.kept_path_addresses == context.joined.kept_path_addresses) return;
  // The server's new address gets its kept path (the old one's goes), on
  // the path outside the tunnel as it is now, each change recorded first.
  (void)move_full_tunnel_path(change_.change(), detect_outside_paths(), after.kept_path_addresses,
                              true, recorded(context.record, nullptr));
}

template <>
void FullTunnelGuard::on_path(const ChangeContext& context, PathChange& change) {
  if (!change.kept_paths_follow) return;
  if (move_full_tunnel_path(change_.change(), change.paths, context.joined.kept_path_addresses,
                            false, recorded(context.record, nullptr)))
    change.moved = true;
}

Result<DataPlane> start_data_plane(const ConnectPlan& plan, const Joined& joined,
                                   const std::string& tun) {
  const ConnectSettings& settings = plan.settings;
  DataPlane data;
  if (auto bound = bind_tunnel_socket(plan, joined, data); !bound) return fail(bound.error());
  plan.log("tun=" + tun + ", addr=" + joined.reply.address + ", endpoint=" +
           joined.endpoint.to_string() + ", udp=:" + std::to_string(settings.listen_port));

  auto peers = make_server_peer_table(plan, joined);
  if (!peers) return fail(peers.error());
  data.peers = std::move(*peers);
  data.stats = std::make_shared<TunnelStats>();
  return data;
}

Result<void> DataPlane::ready_rejoin(const ChangeContext& context, const Joined& after) {
  // A new peer table for the new key pair and server key (the server's
  // engine instance starts without a session); the counters stay.
  Result<std::shared_ptr<PeerTable>> renewed = make_server_peer_table(context.plan, after);
  if (!renewed) return fail(renewed.error());
  next_peers_ = std::move(*renewed);
  next_socket_ = UniqueFd();
  next_mesh_socket_ = UniqueFd();
  if (after.endpoint.family() != socket_family) {
    // An endpoint of the other family needs a socket of its family (and,
    // without a listen port, a mesh socket at its port plus 1 beside it).
    DataPlane fresh;
    if (auto bound = bind_tunnel_socket(context.plan, after, fresh); !bound) return bound;
    next_socket_ = std::move(fresh.socket);
    next_mesh_socket_ = std::move(fresh.mesh_socket);
  }
  return {};
}

void DataPlane::on_rejoin(const ChangeContext& context, const Joined& after) {
  if (next_socket_) {
    socket = std::move(next_socket_);
    mesh_socket = std::move(next_mesh_socket_);
    socket_family = after.endpoint.family();
  }
  const SocketAddress& before = context.joined.endpoint;
  if (after.endpoint != before) {
    context.plan.log("server endpoint changed: " + before.to_string() + " -> " +
                     after.endpoint.to_string());
  }
  // The loop is away and the mesh thread stopped: nobody else holds the old
  // table, which goes here.
  peers = std::move(next_peers_);
  context.plan.log("rejoined: public key " + after.public_key + ", address " + after.reply.address);
}

void DataPlane::on_path(const ChangeContext& context, PathChange& change) {
  // The server's own kept path may be one that moved.
  if (change.moved && change.locate_again) {
    if (auto again = change.locate_again()) change.server_path = *again;
    change.server_path_new = !change.before || change.before->gateway != change.server_path.gateway ||
                             change.before->device != change.server_path.device;
  }
  if (!change.server_path_new && !change.moved && !change.back) return;
  // The line names the server's path; a move of the other family's kept
  // paths alone (the control server's) says nothing.
  if (change.server_path_new || change.back) {
    context.plan.log(std::string(change.back ? "network path back: " : "network path changed: ") +
                     path_text(change.server_path));
  }
  // The server learns our new source address at once.
  initiate_server_handshake(*peers);
}

Result<void> bind_tunnel_socket(const ConnectPlan& plan, const Joined& joined, DataPlane& data) {
  // The socket's family is the endpoint's: an IPv4 socket cannot send to an
  // IPv6 server.
  const int family = joined.endpoint.family();
  if (plan.settings.listen_port == 0 && joined.reply.mesh.value_or(false)) {
    auto both = open_paired_sockets(family);
    if (!both) return fail(plan.bind_error_prefix + both.error());
    data.socket = std::move(both->tunnel);
    data.mesh_socket = std::move(both->mesh);
  } else {
    auto socket = open_udp_socket(plan.settings.listen_port, family);
    if (!socket) return fail(plan.bind_error_prefix + socket.error());
    data.socket = std::move(*socket);
  }
  data.socket_family = family;
  return {};
}

Result<std::shared_ptr<PeerTable>> make_server_peer_table(const ConnectPlan& plan,
                                                          const Joined& joined) {
  // Padding stops at the interface's MTU, so a full-size packet makes a
  // datagram of exactly MTU + 32 bytes.
  engine::InstanceConfig engine_config;
  engine_config.mtu = static_cast<std::uint32_t>(plan.settings.mtu);
  auto instance = engine::create_instance(joined.keys.private_key, joined.server_key, engine_config);
  if (!instance) return fail(instance.error());
  return make_peer_table(joined.keys.private_key, std::move(*instance), joined.endpoint,
                         engine_config);
}

namespace {

Result<std::optional<MeshRun>> run_mesh(const ConnectPlan& plan, const Joined& joined,
                                        DataPlane& data) {
  const JoinResponse& reply = joined.reply;
  const std::shared_ptr<PeerTable>& peers = data.peers;
  if (!reply.mesh.value_or(false)) return std::nullopt;
  Result<UniqueFd> mesh_socket = std::move(data.mesh_socket);
  if (!*mesh_socket) {
    // The tunnel port plus 1: the listen port's, or the one the kernel
    // chose for the tunnel socket (wrapping from 65535 to 0, where the
    // kernel chooses).
    const std::uint16_t tunnel_port =
        bound_port(data.socket.get()).value_or(plan.settings.listen_port);
    mesh_socket = open_mesh_socket(static_cast<std::uint16_t>(tunnel_port + 1));
  }
  if (!mesh_socket) {
    // Every peer stays reachable through the server; only the direct
    // paths are missing, so the connection goes on without them.
    plan.log("mesh mode disabled: " + mesh_socket.error());
    return std::nullopt;
  }
  const std::uint16_t mesh_port = bound_port(mesh_socket->get()).value_or(0);
  // Links claim only what they may (mesh/mesh.hpp); over plain HTTP nothing
  // vouches for the list.
  const MeshBounds bounds = mesh_bounds(reply.vpn_network, reply.address);
  const LogLine log = plan.log;
  if (plan.control && !plan.control->tls_host) {
    plan.log(
        "mesh mode over plain HTTP: the peer list is not authenticated (anyone on the path "
        "can change it); use an https:// server setting");
  }
  if (reply.mesh_peers) {
    update_mesh_peers(*peers, parse_mesh_peers(*reply.mesh_peers), joined.public_key, bounds, log);
    release_free_memory();
  }
  plan.log("mesh mode enabled, port=" + std::to_string(mesh_port) +
           ", peers=" + std::to_string(reply.mesh_peers ? reply.mesh_peers->size() : 0));
  auto refresh_stop = std::make_shared<ShutdownFlag>();
  std::thread refresh;
  try {
    refresh = std::thread(run_mesh_refresh, *plan.control, plan.settings.token, joined.public_key,
                          peers, refresh_stop, bounds, log);
  } catch (const std::system_error& error) {
    return fail(std::string("failed to start the mesh refresh thread: ") + error.what());
  }
  return std::optional<MeshRun>(std::in_place, std::move(*mesh_socket), std::move(refresh_stop),
                                std::move(refresh));
}

}  // namespace

Result<MeshGuard> start_mesh(const ConnectPlan& plan, const Joined& joined, DataPlane& data) {
  Result<std::optional<MeshRun>> run = run_mesh(plan, joined, data);
  if (!run) return fail(run.error());
  return MeshGuard(data, std::move(*run));
}

Result<void> MeshGuard::ready_rejoin(const ChangeContext&, const Joined&) {
  // The refresh thread shares the old table and asks for the list with the
  // old key: it goes first, and comes back for the new key.
  run_.reset();
  return {};
}

void MeshGuard::on_rejoin(const ChangeContext& context, const Joined& after) {
  Result<std::optional<MeshRun>> run = run_mesh(context.plan, after, *data_);
  if (!run) {
    context.plan.log(run.error());
    return;
  }
  if (*run) run_.emplace(std::move(**run));
}

std::optional<NetlinkMonitor> watch_paths(const ConnectPlan& plan, const std::string& tun) {
  auto monitor = NetlinkMonitor::open(static_cast<int>(::if_nametoindex(tun.c_str())));
  if (monitor) return std::move(*monitor);
  plan.log("network changes are not followed: " + monitor.error());
  return std::nullopt;
}

}  // namespace ostrel
