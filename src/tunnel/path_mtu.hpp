// The largest packet the path to the server carries, found without ICMP
// "fragmentation needed": probes whose answer proves they arrived, in the
// manner of datagram packetization-layer path MTU discovery (RFC 8899).
//
// A probe is an ICMP echo request to the server's tunnel address, padded to
// the size probed and sent through the tunnel like any packet of that size;
// the echo reply (the same size, the other way) proves that both directions
// carry it. The search (PathMtuSearch, no sockets) first tries the
// configured MTU, which a clean path carries at once; when that goes
// unanswered it confirms the floor and then halves the distance between the
// largest size answered and the smallest that was not. A size goes
// unanswered after kProbeTries tries of kProbeWait each. Sizes are
// multiples of 16 (the engine pads every packet to one, so only those
// change the outer size), the configured MTU itself being the exception.
//
//   PathMtuSearch search({.floor = 1280, .ceiling = 1420});
//   while (auto size = search.next()) search.answer(*size, send_and_wait(*size));
//   search.result();   // 1420 on a clean path; none: not even the floor came back
//
// PathMtuProbe runs it on a thread of its own for a connection: the probe
// is sealed by the server's engine instance and sent on the tunnel socket,
// the reply read from a raw ICMP socket, the interface's MTU set to the
// result and a line written when it is lowered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/stop.hpp"
#include "tunnel/peer_table.hpp"

namespace ostrel {

inline constexpr int kProbeTries = 3;
inline constexpr std::chrono::milliseconds kProbeWait{1000};
// The least MTU a tunnel with IPv6 may have (RFC 8200), and one with IPv4
// alone (RFC 791's datagram every host takes).
inline constexpr std::uint32_t kIpv6MinimumMtu = 1280;
inline constexpr std::uint32_t kIpv4MinimumMtu = 576;

struct PathMtuBounds {
  std::uint32_t floor = kIpv6MinimumMtu;  // the least the search goes down to
  std::uint32_t ceiling = 1420;           // the configured MTU
};

class PathMtuSearch {
 public:
  explicit PathMtuSearch(PathMtuBounds bounds);
  // The size to probe next; none when the search is over.
  std::optional<std::uint32_t> next() const;
  // What the probe of `size` (the one next() named) brought: answered or not.
  void answer(std::uint32_t size, bool answered);
  // The largest size answered; none while none was (or when not even the
  // floor came back: the server does not answer, or the path carries less
  // than the floor).
  std::optional<std::uint32_t> result() const { return confirmed_; }
  bool done() const { return !next(); }

 private:
  PathMtuBounds bounds_;
  std::optional<std::uint32_t> confirmed_;  // largest answered
  std::uint32_t lowest_lost_;               // smallest unanswered (ceiling + 1 at first)
  bool floor_lost_ = false;
};

// An IPv4 ICMP echo request of `size` bytes in all (header included) from
// `source` to `destination`, with the identifier and sequence number given
// and a payload of zeros.
std::vector<std::uint8_t> echo_request(std::uint32_t size, std::uint32_t source,
                                       std::uint32_t destination, std::uint16_t id,
                                       std::uint16_t sequence);

// Whether `packet` (an IPv4 packet as a raw ICMP socket reads it) is the echo
// reply from `from` to the request with that identifier and sequence
// number, of `size` bytes in all.
bool is_echo_reply(std::span<const std::uint8_t> packet, std::uint32_t from, std::uint16_t id,
                   std::uint16_t sequence, std::uint32_t size);

// The line written when the MTU is lowered.
std::string mtu_lowered_line(std::uint32_t mtu, std::uint32_t ceiling, bool ipv6_capable);

// What a connection's probe needs; the socket is borrowed (the probe goes
// before it closes).
struct PathMtuProbeSetup {
  std::shared_ptr<PeerTable> peers;  // the server's instance seals the probes
  int tunnel_socket = -1;
  std::uint32_t own_address = 0;     // this client's tunnel address (host order)
  std::uint32_t server_address = 0;  // the server's tunnel address
  std::string tun_name;
  PathMtuBounds bounds;
  bool ipv6_capable = false;
  std::function<void(const std::string&)> log;
};

// The search for one path, on a thread of its own: it waits for a session
// with the server (up to kSessionWait), searches, and sets the interface's
// MTU to the result when it differs (lowered: with the line; back up to
// the ceiling: quietly). Nothing changes when not even the floor came back
// (a server that does not answer pings). Its owner stops and joins it when
// it goes.
class PathMtuProbe {
 public:
  static constexpr std::chrono::seconds kSessionWait{30};
  explicit PathMtuProbe(PathMtuProbeSetup setup);
  PathMtuProbe(const PathMtuProbe&) = delete;
  PathMtuProbe& operator=(const PathMtuProbe&) = delete;
  ~PathMtuProbe();

 private:
  void run();
  bool probe(int icmp, std::uint32_t size);
  PathMtuProbeSetup setup_;
  std::uint16_t id_ = 0;
  std::uint16_t sequence_ = 0;
  ShutdownFlag stop_;
  std::thread thread_;
};

// Sets an interface's MTU; the system's words when it cannot.
Result<void> set_interface_mtu(const std::string& name, std::uint32_t mtu);
// An interface's MTU now; none when the system cannot say.
std::optional<std::uint32_t> interface_mtu(const std::string& name);

}  // namespace ostrel
