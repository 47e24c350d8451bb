#include "connection/plan.hpp"

#include "api/address.hpp"
#include "main/options.hpp"

namespace ostrel {

ConnectPlan command_line_plan(const CommandLineSettings& settings) {
  ConnectPlan plan;
  plan.server = settings.server;
  plan.control = control_target(settings.server, settings.control_port);
  plan.token = settings.token;
  plan.name = settings.name;
  plan.vpn_network = settings.vpn_network;
  plan.mtu = static_cast<std::uint32_t>(settings.mtu);
  plan.control_port = settings.control_port;
  plan.listen_port = settings.listen_port;
  plan.internet = settings.internet;
  plan.kill_switch = settings.kill_switch;
  plan.route_configured_network = true;
  plan.use_configured_network_for_dns = true;
  plan.full_tunnel_required = false;
  plan.endpoint_falls_back_to_setting = false;
  plan.bind_error_prefix = "failed to bind UDP: ";
  return plan;
}

ConnectPlan window_plan(const std::string& server, const std::string& token,
                        const std::string& name, bool full_tunnel, bool kill_switch) {
  ConnectPlan plan;
  plan.server = server;
  plan.control_port = default_control_port;
  plan.control = control_target(server, plan.control_port);
  plan.token = token;
  plan.name = name.empty() ? default_client_name() : name;
  plan.internet = full_tunnel;
  plan.kill_switch = full_tunnel && kill_switch;
  plan.route_configured_network = false;
  plan.use_configured_network_for_dns = false;
  plan.full_tunnel_required = true;
  plan.endpoint_falls_back_to_setting = true;
  plan.bind_error_prefix = "UDP bind: ";
  return plan;
}

}  // namespace ostrel
