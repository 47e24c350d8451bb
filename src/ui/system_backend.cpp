#include <ctime>
#include <memory>

#include "api/location.hpp"
#include "base/shown_text.hpp"
#include "connection/connection.hpp"
#include "ui/connection.hpp"

namespace ostrel {
namespace {

std::uint64_t wall_clock_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The window's fixed settings (MTU 1420, control port 9190, listen port 0);
// an empty name becomes the default client name.
ConnectPlan window_plan(const std::string& server, const std::string& token,
                        const std::string& name, bool full_tunnel) {
  ConnectPlan plan;
  plan.server = server;
  plan.control_port = kDefaultControlPort;
  plan.control = control_target(server, plan.control_port);
  plan.token = token;
  plan.name = name.empty() ? default_client_name() : name;
  plan.internet = full_tunnel;
  plan.route_configured_network = false;
  plan.use_configured_network_for_dns = false;
  plan.full_tunnel_required = true;
  plan.endpoint_falls_back_to_setting = true;
  plan.bind_error_prefix = "UDP bind: ";
  return plan;
}

// The shared connection with the window's plan: no progress lines, the
// window's endpoint fall-back, and full-tunnel set-up that must succeed.
Result<LiveTunnel> connect_with_plan(const ConnectRequest& request) {
  ConnectPlan plan =
      window_plan(request.server, request.token, request.client_name, request.full_tunnel);
  plan.server_key = request.server_key;
  auto connection = establish_connection(plan, *request.stop);
  if (!connection) return fail(std::move(connection.error()));
  const Connection& c = **connection;

  LiveTunnel tunnel;
  // The reply's texts as received, made safe to draw.
  tunnel.info.address = escape_controls(c.address());
  tunnel.info.server = request.server;
  tunnel.info.endpoint = c.endpoint().to_string();
  tunnel.info.interface = c.interface_name();
  if (c.address_v6()) tunnel.info.address_v6 = escape_controls(*c.address_v6());
  tunnel.info.stats = c.stats();
  tunnel.info.location = std::make_shared<LocationSlot>();
  tunnel.info.connected_at = wall_clock_seconds();
  tunnel.info.full_tunnel = request.full_tunnel;

  std::shared_ptr<Connection> live(std::move(*connection));
  tunnel.run = [live, stop = request.stop]() mutable {
    live->run(*stop);
    live.reset();  // the teardown, here on the tunnel thread
  };
  return tunnel;
}

}  // namespace

ConnectBackend system_connect_backend() {
  ConnectBackend backend;
  backend.connect = connect_with_plan;
  backend.locate = lookup_location;
  backend.start_thread = start_detached_thread;
  backend.repair = [] { return repair_after_crashes(kStateFolder); };
  return backend;
}

}  // namespace ostrel
