// `ostrel --status [--json]`: what the running connections of this network
// namespace say on their status sockets (connection/status_socket.hpp).
//
//   return run_status_command(json);
//
// The summary or the JSON document goes to standard output; errors go to
// standard error, one line each. Exit status 0 when at least one connection
// answered; 1 with "no running ostrel connection" when none did, and with
// "ostrel --status: permission denied: run as root" (and nothing else) for a
// user who may not read the sockets and has no service to ask. A user who is
// not root asks the service (service/client.hpp), with the same output for
// the connections it may see; refused there: "ostrel --status: not
// authorised by the ostrel service: {its words}".
#pragma once

#include <string>

#include "connection/status_client.hpp"
#include "connection/status_socket.hpp"

namespace ostrel {

int run_status_command(bool json, const std::string& folder = kStatusFolder);

}  // namespace ostrel
