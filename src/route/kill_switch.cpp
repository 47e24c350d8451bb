/*
 * Renders an nftables ruleset as text and runs it through libnftables inside the calling process.
 * An install goes in a fixed order: read the links' IPv4 subnets, build the text from them and the
 * rules, then run it as one batch. Presence is found by parsing a listing of the inet tables, and
 * removal asks for presence first. The guard ties the table to an object's lifetime and remembers
 * the rules last installed, so that the exceptions can be replaced on their own.
 */
#include "route/kill_switch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <nftables/libnftables.h>

#include "base/os_error.hpp"
#include "base/shared_library.hpp"
#include "base/socket_mark.hpp"

namespace ostrel {
namespace {

// The part of libnftables this module uses, loaded on demand.
struct Nft {
  // The pointers below lead into this library, so it has to stay loaded for as long as they are
  // called.
  SharedLibrary library;
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_ctx_get_output_buffer) output_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) error_buffer = nullptr;
  decltype(&nft_run_cmd_from_buffer) run = nullptr;
};

Result<Nft> load_nft() {
  auto library = SharedLibrary::open("libnftables.so.1");
  if (!library) return fail(library.error());
  Nft api{.library = std::move(*library)};
  std::optional<std::string> missing;
  // F is deduced from the slot, so each symbol gets the type its header declares. Only the first
  // missing symbol is kept for the error.
  const auto get = [&]<class F>(F& slot, const char* name) {
    slot = api.library.function<F>(name);
    if (slot == nullptr && !missing) missing = api.library.missing(name);
  };
  get(api.ctx_new, "nft_ctx_new");
  get(api.ctx_free, "nft_ctx_free");
  get(api.buffer_output, "nft_ctx_buffer_output");
  get(api.buffer_error, "nft_ctx_buffer_error");
  get(api.output_buffer, "nft_ctx_get_output_buffer");
  get(api.error_buffer, "nft_ctx_get_error_buffer");
  get(api.run, "nft_run_cmd_from_buffer");
  if (missing) return fail(*missing);
  return api;
}

// nft's complaint, made one line: its first line holds the reason.
std::string first_line(const char* text) {
  std::string line = text ? text : "";
  if (const std::size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  // A null or empty buffer ends up here as an empty line; the caller still gets a reason to show.
  return line.empty() ? "nftables refused the command" : line;
}

// Runs an nft command batch as one transaction; returns what nft printed.
// Error: the cause.
Result<std::string> run_nft(const std::string& commands) {
  auto api = load_nft();
  if (!api) return fail(api.error());
  nft_ctx* ctx = api->ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return fail("cannot start nftables");
  (void)api->buffer_output(ctx);
  (void)api->buffer_error(ctx);
  // With both buffers on, nft's output and complaints stay in the context instead of going to the
  // process's stdout and stderr.
  const int status = api->run(ctx, commands.c_str());
  Result<std::string> result = fail("");
  if (status == 0) {
    const char* output = api->output_buffer(ctx);
    result = std::string(output ? output : "");
  } else {
    result = fail(first_line(api->error_buffer(ctx)));
  }
  // The output and error texts belong to the context, so it is freed only after one of them has
  // been copied into the result.
  api->ctx_free(ctx);
  return result;
}

// The name is pasted into the ruleset between quotes: a quote or newline in it would change the
// batch, and a trailing '*' would match every interface with that prefix. Linux names hold at most
// 15 characters, IFNAMSIZ less the terminator.
bool plain_interface_name(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string mark_text() {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(kOwnSocketMark));
  return text;
}

// Every family but AF_INET6 is written as IPv4, so the caller must filter out others first.
std::string exception_rule(const KillSwitchException& e) {
  const bool v6 = e.to.family() == AF_INET6;
  return "meta mark " + mark_text() + (v6 ? " ip6 daddr " : " ip daddr ") + e.to.ip_text() +
         (e.transport == Transport::Udp ? " udp dport " : " tcp dport ") +
         std::to_string(e.to.port()) + " accept\n";
}

// The limited broadcast address and the links' subnets, as an nft set. The
// intervals of a set may not overlap: a subnet inside another is left out.
std::string dhcp_destinations(const std::vector<IpPrefix>& links) {
  struct Subnet {
    std::uint32_t base;
    unsigned length;
  };
  // Starting with the broadcast address gives the set a member even on a machine without links.
  std::vector<Subnet> subnets{{0xFFFFFFFF, 32}};
  for (const IpPrefix& link : links) {
    if (!link.is_v4() || link.prefix_len > 32) continue;
    subnets.push_back({ipv4_to_u32(link.v4()) & prefix_mask(link.prefix_len), link.prefix_len});
  }
  // Widest first: each subnet is kept unless one kept before holds it.
  std::sort(subnets.begin(), subnets.end(), [](const Subnet& a, const Subnet& b) {
    return a.length != b.length ? a.length < b.length : a.base < b.base;
  });
  std::vector<Subnet> kept;
  for (const Subnet& subnet : subnets) {
    const bool inside = std::any_of(kept.begin(), kept.end(), [&](const Subnet& wider) {
      return (subnet.base & prefix_mask(wider.length)) == wider.base;
    });
    if (!inside) kept.push_back(subnet);
  }
  std::string set;
  for (const Subnet& subnet : kept) {
    set += (set.empty() ? "{ " : ", ") + ipv4_to_string(u32_to_ipv4(subnet.base));
    if (subnet.length < 32) set += "/" + std::to_string(subnet.length);
  }
  return set + " }";
}

}  // namespace

// getifaddrs lists an interface once per address, so one with two IPv4 addresses gives two
// entries. Duplicates and host bits are left in for dhcp_destinations to deal with.
Result<std::vector<IpPrefix>> link_subnets(const std::string& tun_name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(last_os_error_text());
  std::vector<IpPrefix> subnets;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || tun_name == a->ifa_name) continue;
    const auto bytes = [](const sockaddr* address) {
      std::array<std::uint8_t, 4> v4{};
      std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
      return v4;
    };
    IpPrefix subnet{.address = bytes(a->ifa_addr), .prefix_len = 32};
    // On Linux ifa_dstaddr shares its storage with the broadcast address, so the flag decides
    // whether it may be read as the peer.
    if ((a->ifa_flags & IFF_POINTOPOINT) != 0) {
      // A point-to-point link holds only its other end.
      if (a->ifa_dstaddr == nullptr || a->ifa_dstaddr->sa_family != AF_INET) continue;
      subnet.address = bytes(a->ifa_dstaddr);
    } else if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
      subnet.prefix_len =
          static_cast<std::uint8_t>(std::popcount(ipv4_to_u32(bytes(a->ifa_netmask))));
    }
    subnets.push_back(subnet);
  }
  ::freeifaddrs(list);
  return subnets;
}

Result<std::string> kill_switch_ruleset(const KillSwitchRules& rules,
                                        const std::vector<IpPrefix>& links) {
  if (!plain_interface_name(rules.tun_name)) {
    return fail("invalid interface name '" + rules.tun_name + "'");
  }
  // Matching by name rather than by index lets the rules load before the device exists and still
  // apply when it is created again.
  const std::string tun = "\"" + rules.tun_name + "\"";
  // Creating the table first makes the delete succeed when there was none;
  // the batch is one transaction, so the old table holds until the new one
  // replaces it.
  std::string text =
      "add table inet ostrel\n"
      "delete table inet ostrel\n"
      "table inet ostrel {\n"
      "chain output {\n"
      "type filter hook output priority filter; policy drop;\n"
      "oifname \"lo\" accept\n"
      "oifname " +
      tun + " accept\n";
  for (const KillSwitchException& e : rules.exceptions) {
    if (e.to.family() == AF_INET || e.to.family() == AF_INET6) text += exception_rule(e);
  }
  // An accept ends the chain, so the closing drop meets only what no rule above let through. It is
  // there to count those packets; the policy alone would drop them uncounted.
  text +=
      // DHCP and DHCPv6 clients, on the link only: any program may send
      // them, so they reach no server beyond it.
      "udp sport 68 udp dport 67 ip daddr " + dhcp_destinations(links) +
      " accept\n"
      "udp sport 546 udp dport 547 ip6 daddr { ff02::1:2, fe80::/10 } accept\n"
      // IPv6 on the uplink needs its neighbours and routers (IPv4's ARP is
      // no IP traffic and never meets this table).
      "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
      "counter drop\n"
      "}\n"
      "chain forward {\n"
      "type filter hook forward priority filter; policy drop;\n"
      "oifname " +
      tun +
      " accept\n"
      "iifname " +
      tun +
      " accept\n"
      "counter drop\n"
      "}\n"
      "}\n";
  return text;
}

// On an error the earlier table stays as it was: the first two steps do not touch nftables, and a
// failed batch is not applied in part.
Result<void> install_kill_switch(const KillSwitchRules& rules) {
  auto links = link_subnets(rules.tun_name);
  if (!links) return fail("kill switch: " + links.error());
  auto text = kill_switch_ruleset(rules, *links);
  if (!text) return fail("kill switch: " + text.error());
  if (auto done = run_nft(*text); !done) return fail("kill switch: " + done.error());
  return {};
}

Result<bool> kill_switch_present() {
  auto listing = run_nft("list tables inet");
  if (!listing) return fail("kill switch: " + listing.error());
  // One "table inet NAME" line per table.
  std::size_t start = 0;
  while (start < listing->size()) {
    std::size_t end = listing->find('\n', start);
    if (end == std::string::npos) end = listing->size();
    // The whole line has to match, so a table named ostrel2 is no hit. When "table inet foo" comes
    // first, its line ends at 14, start moves to 15, and the 17 characters from there are
    // compared.
    if (listing->compare(start, end - start, "table inet ostrel") == 0) return true;
    start = end + 1;
  }
  return false;
}

Result<bool> remove_kill_switch() {
  auto present = kill_switch_present();
  if (!present) return fail(present.error());
  // nft treats deleting an absent table as an error, so absence is settled first and reported as
  // false.
  if (!*present) return false;
  if (auto done = run_nft("delete table inet ostrel\n"); !done)
    return fail("kill switch: " + done.error());
  return true;
}

Result<KillSwitchGuard> KillSwitchGuard::install(KillSwitchRules rules) {
  if (auto done = install_kill_switch(rules); !done) return fail(done.error());
  return KillSwitchGuard(std::move(rules));
}

// The guard moved from gives up ownership, or its destructor would remove the table while the new
// guard still counts on it.
KillSwitchGuard::KillSwitchGuard(KillSwitchGuard&& other) noexcept
    : rules_(std::move(other.rules_)), owned_(std::exchange(other.owned_, false)) {}

KillSwitchGuard::~KillSwitchGuard() {
  // A destructor cannot report a failure; if the removal fails, the table stays and keeps
  // blocking.
  if (owned_) (void)remove_kill_switch();
}

Result<void> KillSwitchGuard::update_exceptions(std::vector<KillSwitchException> exceptions) {
  // The change is made on a copy and stored only after the install succeeds, so rules_ goes on
  // describing the table in force when it fails.
  KillSwitchRules next = rules_;
  next.exceptions = std::move(exceptions);
  if (auto done = install_kill_switch(next); !done) return done;
  rules_ = std::move(next);
  return {};
}

}  // namespace ostrel
