#include <ctime>
#include <memory>

#include "api/location.hpp"
#include "base/shown_text.hpp"
#include "ui/connection.hpp"
#include "vpn/connect.hpp"

namespace ostrel {
namespace {

std::uint64_t wall_clock_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The shared connect chain with the window's settings: no progress lines,
// the window's endpoint fall-back, and full-tunnel set-up that must succeed.
Result<LiveTunnel> connect_with_chain(const ConnectRequest& request) {
  ConnectSettings settings;
  settings.front_end = FrontEndKind::Window;
  settings.server = request.server;
  settings.token = request.token;
  settings.name = request.client_name;
  settings.vpn_network = request.vpn_network;
  settings.mtu = request.mtu;
  settings.control_port = request.control_port;
  settings.listen_port = request.listen_port;
  settings.internet = request.full_tunnel;
  settings.server_key = request.server_key;

  Result<Connection> connection = establish_connection(settings, request.stop);
  if (!connection) return fail(std::move(connection.error()));

  LiveTunnel tunnel;
  // The reply's texts as received, made safe to draw.
  tunnel.info.address = escape_controls(connection->address);
  tunnel.info.server = request.server;
  tunnel.info.endpoint = connection->endpoint.to_string();
  tunnel.info.interface = connection->tun.name;
  if (connection->address_v6) tunnel.info.address_v6 = escape_controls(*connection->address_v6);
  tunnel.info.stats = connection->stats;
  tunnel.info.location = std::make_shared<LocationSlot>();
  tunnel.info.connected_at = wall_clock_seconds();
  tunnel.info.full_tunnel = request.full_tunnel;

  auto live = std::make_shared<Connection>(std::move(*connection));
  tunnel.run = [live, stop = request.stop] {
    run_connection(std::move(*live), *stop);
  };
  return tunnel;
}

}  // namespace

ConnectBackend system_connect_backend() {
  ConnectBackend backend;
  backend.connect = connect_with_chain;
  backend.locate = lookup_location;
  backend.start_thread = start_detached_thread;
  return backend;
}

}  // namespace ostrel
