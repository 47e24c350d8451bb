// `ostrel --daemon`: the system service that runs connections for the users
// it authorises, over the D-Bus interface of service/interface.hpp.
//
//   return run_daemon();   // until SIGTERM, SIGINT, SIGHUP or idleness
//
// It owns org.ostrel.Daemon1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set). Each connection runs on a thread of its own through the same core
// as the command line (command_line_plan, establish_connection,
// Connection::run), with a stop flag of its own. At its start, and before
// each connection as the command line does, it repairs what processes that
// are gone left behind. Its own lines go to standard error ("[ostrel] ..."):
// each connect and disconnect with the calling user, each refusal, and each
// connection's progress lines as "#{id} {line}"; never a token.
//
// It ends after a stop signal (ending every connection first) or once it
// has had no connection and no call for kIdleExit.
#pragma once

#include <chrono>

namespace ostrel::service {

inline constexpr std::chrono::seconds kIdleExit{60};

// Returns the exit status: 0 after a stop or idleness, 1 when it cannot
// start (no right to change the network, no bus, the name taken).
int run_daemon();

}  // namespace ostrel::service
