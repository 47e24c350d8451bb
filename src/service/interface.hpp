// The service's D-Bus interface, a stable one: members may be added, none is
// renamed or removed. README ("Running without root") and the man page
// describe it for the users of other front ends.
//
// Name org.ostrel.Daemon1 on the system bus, object /org/ostrel/Daemon1,
// interface org.ostrel.Daemon1:
//
//   Connect(a{sv} settings) -> (t id)
//     The settings the command line takes: "server" s (required), "token" ay
//     or "token_fd" h (a descriptor the caller opened: a file, or a pipe
//     whose writing end is closed; read to its end at once), "name" s,
//     "full_tunnel" b, "kill_switch" b (only with full_tunnel),
//     "server_key" s, "vpn_network" s, "control_port" q, "mtu" u,
//     "listen_port" q. Unknown keys are refused. Returns at once with the
//     connection's id; its progress follows as signals.
//   Disconnect(t id) -> ()
//     Ends the connection; its teardown's lines and its last StateChanged
//     follow as signals.
//   Status() -> (a(ts) connections)
//     Each connection the caller may see, its id and one JSON object with the
//     keys of `ostrel --status --json` (connection/status.hpp).
//   signal StateChanged(t id, s state, s error)
//     "connecting", "connected", "reconnecting", and last "disconnected";
//     error is empty but with "disconnected" after a failed start.
//   signal Progress(t id, s line)
//     Each progress line of the connection, without the "[ostrel] " prefix.
//
// Signals go to the bus connection that called Connect (and to no one else).
// A connection ends when that caller leaves the bus.
//
// Who may call: root, members of the group "ostrel", and whoever polkit
// allows the action org.ostrel.connect (where polkit runs on the bus). Root
// and the group see and end every connection; others only their own (another
// user's is "no such connection"). A refused call gets the error
// org.ostrel.Daemon1.Error.NotAuthorized and changes nothing.
#pragma once

namespace ostrel::service {

inline constexpr const char* kBusName = "org.ostrel.Daemon1";
inline constexpr const char* kObjectPath = "/org/ostrel/Daemon1";
inline constexpr const char* kInterface = "org.ostrel.Daemon1";

inline constexpr const char* kErrorNotAuthorized = "org.ostrel.Daemon1.Error.NotAuthorized";
inline constexpr const char* kErrorNoSuchConnection = "org.ostrel.Daemon1.Error.NoSuchConnection";
inline constexpr const char* kErrorInvalidSettings = "org.ostrel.Daemon1.Error.InvalidSettings";

// The group whose members may use the service, looked up at every call.
inline constexpr const char* kGroup = "ostrel";
// The polkit action that allows others.
inline constexpr const char* kPolkitAction = "org.ostrel.connect";

// The states StateChanged names.
inline constexpr const char* kStateDisconnected = "disconnected";

}  // namespace ostrel::service
