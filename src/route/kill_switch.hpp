// The kill switch: while full-tunnel mode runs, nothing leaves the machine
// outside the tunnel. One nftables table of ostrel's own, `inet ostrel`,
// drops every packet that leaves through any interface other than the TUN
// device and loopback, for IPv4 and IPv6, except:
//   - ostrel's own packets to the WireGuard endpoint and to the control
//     server: the socket's mark (base/socket_mark.hpp, which ostrel's
//     sockets carry) together with destination address, protocol and port,
//     so no other program, root's included, reaches those addresses;
//   - DHCP on the link, which keeps the uplink's address: DHCPv4 from port
//     68 to 67 only as a broadcast or to a subnet of the machine's links
//     (looked up at each install), DHCPv6 from 546 to 547 only to the
//     servers' link-local multicast group ff02::1:2 or a link-local address;
//   - IPv6 neighbour and router discovery, which keep the uplink working.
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
#include <vector>

#include "base/ip_prefix.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

inline constexpr const char* kKillSwitchTable = "inet ostrel";

enum class Transport { Udp, Tcp };

// Packets of ostrel's own (marked) sockets to this address and port over
// this protocol may leave.
struct KillSwitchException {
  Transport transport = Transport::Udp;
  SocketAddress to;
  friend bool operator==(const KillSwitchException&, const KillSwitchException&) = default;
};

struct KillSwitchRules {
  std::string tun_name;
  std::vector<KillSwitchException> exceptions;
};

// The IPv4 subnets of the machine's interfaces but loopback and `tun_name`
// (a point-to-point link's other end): where DHCPv4 may go besides the
// broadcast address.
// Error: the system's description of the failure.
Result<std::vector<IpPrefix>> link_subnets(const std::string& tun_name);

// The table as nft(8) text: a command batch that replaces any earlier table
// of that name, with DHCPv4 open to these subnets (link_subnets) besides the
// broadcast address. Error: "invalid interface name '{name}'".
Result<std::string> kill_switch_ruleset(const KillSwitchRules& rules,
                                        const std::vector<IpPrefix>& links);

// Installs or replaces the table, with the links' subnets as they are now.
// Errors: "kill switch: {cause}".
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
  // replaced in one step, with no moment without the block (and DHCP's
  // subnets are read anew).
  Result<void> update_exceptions(std::vector<KillSwitchException> exceptions);
  const KillSwitchRules& rules() const { return rules_; }

 private:
  explicit KillSwitchGuard(KillSwitchRules rules) : rules_(std::move(rules)) {}
  KillSwitchRules rules_;
  bool owned_ = true;
};

}  // namespace ostrel
