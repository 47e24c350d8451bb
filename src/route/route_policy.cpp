/*
 * Installs the server's routes in split mode without pulling the tunnel's own carrier traffic into
 * the tunnel. protected_addresses collects what must stay outside, with the path each address has
 * now; plan_split_routes weighs the server's prefixes against that list without touching the
 * system; install_split_routes carries the plan out. The KeptPaths it returns is the list that
 * move_kept_paths later updates when the network changes and that release_kept_paths undoes. The
 * protected list has to be read before the tunnel's routes exist, or the paths found could already
 * lead into the tunnel.
 */
#include "route/route_policy.hpp"

#include <algorithm>
#include <string_view>

#include "base/ip_prefix.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "route/ip.hpp"

namespace ostrel {
namespace {

bool covers(const Ipv4Route& prefix, const std::array<std::uint8_t, 4>& address) {
  const std::uint32_t mask = prefix_mask(prefix.prefix_len);
  return (ipv4_to_u32(prefix.address) & mask) == (ipv4_to_u32(address) & mask);
}

std::string text_of(const Ipv4Route& prefix) {
  return ipv4_prefix_text(prefix.address, prefix.prefix_len);
}

// Split at runs of white space, as ip(8) separates the fields of its lines.
// (Plain string work: a string stream would set up the C++ locale machinery,
// half a megabyte of the resident size, for this alone.)
std::vector<std::string> words_of(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> words;
  for (std::size_t start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
    // For the last word find_first_of returns npos; min turns that into the text's length, and the
    // next search then ends the loop.
    const std::size_t end = std::min(text.find_first_of(kSpace, start), text.size());
    words.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
  return words;
}

}  // namespace

SplitRoutePlan plan_split_routes(const std::vector<Ipv4Route>& prefixes,
                                 const std::vector<ProtectedAddress>& protect, std::size_t cap) {
  SplitRoutePlan plan;
  std::vector<bool> kept(protect.size(), false);
  // The cap counts prefixes looked at, not installed: with 5 prefixes and a cap of 3, the last 2
  // are dropped even if some of the first 3 are skipped.
  const std::size_t considered = std::min(prefixes.size(), cap);
  for (std::size_t i = 0; i < considered; ++i) {
    const Ipv4Route& prefix = prefixes[i];
    const std::string text = text_of(prefix);
    if (prefix.prefix_len == 0) {
      plan.notes.push_back("skipped route " + text +
                           " from the server: split mode does not route all traffic"
                           " (full-tunnel mode does)");
      continue;
    }
    bool skip = false;
    // Collected first and applied only after the whole list is checked, because a later protected
    // address may still rule the prefix out, and then no path should be kept on its account.
    std::vector<std::size_t> to_keep;
    for (std::size_t k = 0; k < protect.size() && !skip; ++k) {
      const ProtectedAddress& guarded = protect[k];
      if (!covers(prefix, guarded.address)) continue;
      const std::string address = ipv4_to_string(guarded.address);
      // A covering /32 is the protected address itself, so no host route could be more specific
      // and win over it.
      if (prefix.prefix_len >= 32) {
        plan.notes.push_back("skipped route " + text + " from the server: it is the " + guarded.what);
        skip = true;
      } else if (!guarded.kept_path) {
        plan.notes.push_back("skipped route " + text + " from the server: it covers the " +
                             guarded.what + " " + address + ", which has no path to keep");
        skip = true;
      } else {
        to_keep.push_back(k);
      }
    }
    if (skip) continue;
    for (const std::size_t k : to_keep) {
      plan.notes.push_back("kept the " + protect[k].what + " " + ipv4_to_string(protect[k].address) +
                           " outside the tunnel: route " + text + " from the server covers it");
      // Several prefixes may cover one address: each gets its note, but the path is planned once.
      if (!kept[k]) {
        kept[k] = true;
        plan.kept_paths.push_back(*protect[k].kept_path);
      }
    }
    plan.install.push_back(prefix);
  }
  if (prefixes.size() > considered) {
    plan.notes.push_back("skipped " + std::to_string(prefixes.size() - considered) +
                         " routes from the server beyond the first " + std::to_string(cap));
  }
  return plan;
}

PathNow current_path(const std::string& address) {
  PathNow path;
  const auto read = read_ip(ip_args::route_get(address));
  if (!read) return path;
  const std::vector<std::string> words = words_of(*read);
  if (words.empty()) return path;
  if (words.front() == "local") {
    path.local = true;
    return path;
  }
  // "{address} via {gw} dev {dev} src ..." or "{address} dev {dev} src ...";
  // anything else ("unreachable", "blackhole", an error) is no path.
  if (words.front() != address) return path;
  std::optional<std::string> gateway;
  std::optional<std::string> device;
  // Starts after the address and stops one word early, so a keyword always has a value behind it.
  // The first "via" and "dev" count.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "via" && !gateway) gateway = words[i + 1];
    if (words[i] == "dev" && !device) device = words[i + 1];
  }
  if (!device) return path;
  path.kept_path = HostRoute{address, gateway, *device};
  return path;
}

// Texts that are not IPv4 are passed over, and so are addresses local to this machine. For
// duplicates the first label stays: a gateway that is also the server remains the "server
// endpoint".
std::vector<ProtectedAddress> protected_addresses(const std::vector<std::string>& kept_path_addresses) {
  std::vector<ProtectedAddress> protect;
  const auto guard = [&](const std::string& text, const std::string& what) {
    const auto address = parse_ipv4_address(text);
    if (!address) return;
    for (const ProtectedAddress& known : protect)
      if (known.address == *address) return;
    PathNow path = current_path(text);
    if (path.local) return;
    protect.push_back({*address, what, std::move(path.kept_path)});
  };
  for (std::size_t i = 0; i < kept_path_addresses.size(); ++i)
    guard(kept_path_addresses[i], i == 0 ? "server endpoint" : "control server");
  if (const auto gateway = detect_default_gateway()) guard(gateway->gateway, "LAN gateway");
  return protect;
}

KeptPaths install_split_routes(const std::vector<Ipv4Route>& prefixes,
                               const std::vector<ProtectedAddress>& protect, const std::string& tun,
                               const std::function<void(const std::string&)>& log,
                               const SplitRouteHooks& hooks) {
  const SplitRoutePlan plan = plan_split_routes(prefixes, protect);
  if (log)
    for (const std::string& note : plan.notes) log(note);

  const auto stopped = [&] { return hooks.stop != nullptr && hooks.stop->load(); };
  KeptPaths kept;
  for (const HostRoute& keep : plan.kept_paths) {
    if (stopped()) return kept;
    // Listed and reported before ip runs, so an interruption in between leaves a record of the
    // route. If ip fails, the entry is taken back and reported again, so a route not made here is
    // not deleted later. All kept paths come before the first tunnel route.
    kept.added.push_back(keep);
    if (hooks.before_change) hooks.before_change(kept);
    if (!run_ip(ip_args::kept_route_add(keep))) {
      kept.added.pop_back();
      if (hooks.before_change) hooks.before_change(kept);
    }
  }
  const auto network = [](const Ipv4Route& r) {
    return ipv4_to_u32(r.address) & prefix_mask(r.prefix_len);
  };
  for (const Ipv4Route& prefix : plan.install) {
    if (stopped()) return kept;
    const std::optional<Ipv4Route>& own = hooks.made_by_kernel;
    if (own && own->prefix_len == prefix.prefix_len && network(*own) == network(prefix)) continue;
    (void)add_route(prefix.address, prefix.prefix_len, tun);
  }
  return kept;
}

void release_kept_paths(const KeptPaths& kept) {
  // A route through a link that went down went with it: quietly.
  for (const HostRoute& added : kept.added) (void)run_ip_quietly(ip_args::kept_route_del(added));
}

bool move_kept_paths(KeptPaths& kept, const std::string& tun,
                     const std::function<void(const KeptPaths&)>& before_change) {
  const auto save = [&] {
    if (before_change) before_change(kept);
  };
  bool changed = false;
  for (std::size_t i = 0; i < kept.added.size(); ++i) {
    const HostRoute old_route = kept.added[i];
    std::optional<HostRoute> wanted = current_path(old_route.address).kept_path;
    // An answer through the tunnel means its routes now catch the address, so the path is rebuilt
    // from the default gateway instead.
    if (!wanted || wanted->device == tun) {
      wanted.reset();
      if (const auto gateway = detect_default_gateway()) {
        wanted = HostRoute{old_route.address, gateway->gateway, gateway->device};
      }
    }
    if (wanted == old_route) continue;
    if (!wanted) continue;  // offline: nothing to move to yet
    // Set before the outcome is known: the old route is being removed, so the result is true even
    // when adding the new one fails.
    changed = true;
    (void)run_ip_quietly(ip_args::kept_route_del(old_route));
    kept.added[i] = *wanted;
    save();
    if (!run_ip(ip_args::kept_route_add(*wanted))) {
      kept.added.erase(kept.added.begin() + static_cast<std::ptrdiff_t>(i));
      // The next entry has moved into this slot. At index 0 the unsigned value wraps around, and
      // the loop's increment brings it back to 0.
      --i;
      save();
    }
  }
  return changed;
}

}  // namespace ostrel
