// What a running connection says about itself: one snapshot, its JSON form
// (the answer on its status socket, and what `ostrel --status --json`
// prints) and its text for people (`ostrel --status`).
//
//   ConnectionStatus s = connection.status();             // on any thread
//   std::string answer = status_json(s).dump();            // one object
//   Result<ConnectionStatus> back = parse_status(answer);  // the command's side
//   std::cout << status_text(*back, unix_now());
//
// The JSON keys and their types are an interface for scripts and stay as
// they are: state, pid, server, endpoint, interface, address, mode, started,
// latest_handshake, rx_bytes, tx_bytes, mesh_links (public_key, endpoint,
// allowed_ips, latest_handshake, rx_bytes, tx_bytes). Times are Unix
// seconds; a handshake that has not happened yet is null. No key, private or
// otherwise secret, and no token is ever part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ostrel {

struct MeshLinkStatus {
  std::string public_key;               // the peer's key as the server listed it
  std::optional<std::string> endpoint;  // "host:port"; none while unknown
  std::vector<std::string> allowed_ips;
  std::optional<std::int64_t> latest_handshake;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  friend bool operator==(const MeshLinkStatus&, const MeshLinkStatus&) = default;
};

struct ConnectionStatus {
  // connecting: the set-up, then no session with the server yet;
  // connected: a session with it; reconnecting: joining again after the
  // session was lost.
  enum class State { Connecting, Connected, Reconnecting };
  State state = State::Connecting;
  std::int64_t pid = 0;
  std::string server;  // the server setting as given
  // The next three are empty while the set-up has not made them yet.
  std::string endpoint;                          // where datagrams for the server go, "host:port"
  std::string interface;                         // the TUN interface
  std::string address;                           // as assigned, with its prefix length
  bool full_tunnel = false;                      // mode "full"; "split" otherwise
  std::int64_t started = 0;                      // when the set-up began
  std::optional<std::int64_t> latest_handshake;  // with the server
  std::uint64_t rx_bytes = 0;                    // as the traffic line counts them
  std::uint64_t tx_bytes = 0;
  std::vector<MeshLinkStatus> mesh_links;  // empty unless mesh mode is on
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// "connecting", "connected", "reconnecting".
std::string_view state_name(ConnectionStatus::State state);

// One connection as a JSON object, keys in the documented order.
nlohmann::ordered_json status_json(const ConnectionStatus& status);
// One connection's object as a status socket sends it: compact, and texts
// that are not UTF-8 with U+FFFD in place.
std::string status_answer(const ConnectionStatus& status);
// {"connections": [...]}, pretty-printed, with a final line feed.
std::string status_document(std::span<const ConnectionStatus> connections);

// One connection's object as a status socket answers it. Every key must be
// there with its type; unknown keys are ignored.
Result<ConnectionStatus> parse_status(std::string_view text);

// The text for people, several lines each ending in a line feed; `now` in
// Unix seconds gives the uptime and the handshakes' ages. Texts that came
// from a server are shown with their control characters escaped.
std::string status_text(const ConnectionStatus& status, std::int64_t now);

// Whether a mesh link carries packets directly: it has an endpoint and a
// handshake young enough for its session to be in use.
bool link_is_direct(const MeshLinkStatus& link, std::int64_t now);

// The uptime as the window shows it: "42s", "5m3s", "2h7m".
std::string format_uptime(std::uint64_t seconds);
// A handshake's age: "12 s ago", "4 min 12 s ago", "3 h 4 min ago"; "none yet".
std::string format_handshake_age(const std::optional<std::int64_t>& at, std::int64_t now);

// The wall clock in whole Unix seconds.
std::int64_t unix_now();

}  // namespace ostrel
