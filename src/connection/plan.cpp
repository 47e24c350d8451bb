/*
 * Builds the plan through plan_for, then spells out each policy where the front ends differ, even
 * those left at the default.
 */
#include "connection/plan.hpp"

namespace ostrel {

ConnectPlan command_line_plan(ConnectSettings settings) {
  ConnectPlan plan = plan_for(std::move(settings));
  plan.route_configured_network = true;
  plan.use_configured_network_for_dns = true;
  plan.full_tunnel_required = false;
  plan.endpoint_falls_back_to_setting = false;
  plan.bind_error_prefix = "failed to bind UDP: ";
  return plan;
}

}  // namespace ostrel
