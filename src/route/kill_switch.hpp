// The kill switch: while full-tunnel mode runs, nothing leaves the machine
// outside the tunnel. One nftables table of ostrel's own, `inet ostrel`,
// drops every packet that leaves through any interface other than the TUN
// device and loopback, for IPv4 and IPv6, except:
//   - ostrel's own packets to the WireGuard endpoint and to the control
//     server (destination address, protocol and port, from a socket of
//     ostrel's user),
//   - DHCP (v4 and v6) and IPv6 neighbour and router discovery, which keep
//     the uplink itself working.
// Forwarded packets may only enter or leave through the TUN device.
//
//   KillSwitchRules rules{.tun_name = "tun0", .exceptions = {udp endpoint, tcp control}};
//   Result<void> on = install_kill_switch(rules);     // before the routes change
//   ...
//   install_kill_switch(moved);                       // new exceptions, in one step
//   remove_kill_switch();                             // clean stop only
//
// Every change replaces the whole table in one transaction, so no packet
// ever meets a half-built table or none at all. After a crash the table
// stays and keeps blocking (fail closed); `nft delete table inet ostrel`
// lifts it by hand. The rules go to the kernel through libnftables, loaded
// only when a kill switch is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

inline constexpr const char* kKillSwitchTable = "inet ostrel";

enum class Transport { Udp, Tcp };

// Packets to this address and port over this protocol may leave.
struct KillSwitchException {
  Transport transport = Transport::Udp;
  SocketAddress to;
  friend bool operator==(const KillSwitchException&, const KillSwitchException&) = default;
};

struct KillSwitchRules {
  std::string tun_name;
  std::vector<KillSwitchException> exceptions;
  // The exceptions hold only for sockets of this user (ostrel's).
  uid_t owner = 0;
};

// The table as nft(8) text: a command batch that replaces any earlier table
// of that name. Error: "invalid interface name '{name}'".
Result<std::string> kill_switch_ruleset(const KillSwitchRules& rules);

// Installs or replaces the table. Errors: "kill switch: {cause}".
Result<void> install_kill_switch(const KillSwitchRules& rules);

// Removes the table; true when there was one. Errors: "kill switch: {cause}".
Result<bool> remove_kill_switch();

// Whether the table exists. Errors: "kill switch: {cause}".
Result<bool> kill_switch_present();

// The kill switch of one connection: installed by the owner, removed when
// the guard goes (a clean stop). A process that dies leaves it in place.
class KillSwitchGuard {
 public:
  static Result<KillSwitchGuard> install(KillSwitchRules rules);
  KillSwitchGuard(KillSwitchGuard&& other) noexcept;
  KillSwitchGuard& operator=(KillSwitchGuard&&) = delete;
  KillSwitchGuard(const KillSwitchGuard&) = delete;
  ~KillSwitchGuard();

  // The server's path moved (a rejoin, a new endpoint): the exceptions are
  // replaced in one step, with no moment without the block.
  Result<void> update_exceptions(std::vector<KillSwitchException> exceptions);
  const KillSwitchRules& rules() const { return rules_; }

 private:
  explicit KillSwitchGuard(KillSwitchRules rules) : rules_(std::move(rules)) {}
  KillSwitchRules rules_;
  bool owned_ = true;
};

}  // namespace ostrel
