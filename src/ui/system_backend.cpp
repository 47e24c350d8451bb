#include <algorithm>
#include <memory>

#include "api/location.hpp"
#include "base/shown_text.hpp"
#include "connection/connection.hpp"
#include "connection/status_cleanup.hpp"
#include "ui/gui_app.hpp"

namespace ostrel {
namespace {

// The window's plan: the form's settings (the others at their defaults), an
// empty name as the default client name, no progress lines, the setting's
// literal address when a named endpoint cannot be resolved, and a
// full-tunnel set-up that must succeed.
ConnectPlan window_plan(ConnectSettings settings) {
  if (settings.client_name.empty()) settings.client_name = default_client_name();
  settings.kill_switch = settings.kill_switch && settings.full_tunnel;  // only with full tunnel
  ConnectPlan plan = plan_for(std::move(settings));
  plan.route_configured_network = false;
  plan.use_configured_network_for_dns = false;
  plan.full_tunnel_required = true;
  plan.endpoint_falls_back_to_setting = true;
  plan.bind_error_prefix = "UDP bind: ";
  return plan;
}

// The shared connection with the window's plan.
Result<LiveTunnel> connect_with_plan(const ConnectRequest& request) {
  ConnectPlan plan = window_plan(request.settings);
  auto connection = establish_connection(plan, *request.stop);
  if (!connection) return fail(std::move(connection.error()));
  const Connection& c = **connection;

  LiveTunnel tunnel;
  // The reply's texts as received, made safe to draw.
  tunnel.info.address = escape_controls(c.address());
  tunnel.info.server = request.settings.server;
  tunnel.info.endpoint = c.endpoint().to_string();
  tunnel.info.interface = c.interface_name();
  if (c.address_v6()) tunnel.info.address_v6 = escape_controls(*c.address_v6());
  tunnel.info.stats = c.stats();
  tunnel.info.reconnecting = c.reconnecting();
  tunnel.info.latest = c.latest_addresses();
  tunnel.info.location = std::make_shared<LocationSlot>();
  // The status socket's `started`: the window's uptime and the status
  // command's agree.
  tunnel.info.connected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(c.started(), 0));
  tunnel.info.full_tunnel = request.settings.full_tunnel;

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
  // The window cannot know yet whether a connection will ask for the kill
  // switch: one a crashed run left goes.
  backend.repair = [] {
    (void)remove_stale_status_sockets(kStatusFolder);
    return repair_after_crashes(kStateFolder);
  };
  return backend;
}

}  // namespace ostrel
