/*
 * Finds a way to an address by reading the text of ip(8) instead of asking the kernel for a route,
 * since the kernel's answer could lead through the tunnel. The text is split into routes, each
 * with its next hops; every route is then tested against the address, and the best match by prefix
 * length and metric gives the path. The parsed routes hold views into the text, so it has to
 * outlive them.
 */
#include "route/outside_path.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/socket_address.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace ip_args {
// ip(8) shows IPv4 when no family is given, so only IPv6 needs the flag.
IpArgs route_show_main(int family) {
  if (family == AF_INET6) return {"-6", "route", "show", "table", "main"};
  return {"route", "show", "table", "main"};
}
}  // namespace ip_args

namespace {

// An address as its bytes: 4 for IPv4, 16 for IPv6.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view text) {
  if (const auto v4 = parse_ipv4_address(text))
    return std::vector<std::uint8_t>(v4->begin(), v4->end());
  if (const auto v6 = parse_ipv6_address(text))
    return std::vector<std::uint8_t>(v6->begin(), v6->end());
  return std::nullopt;
}

// The prefix length of a route's destination when it covers the address;
// none when it does not (or is of the other family, or unreadable).
std::optional<unsigned> covering_length(std::string_view destination,
                                        const std::vector<std::uint8_t>& address) {
  const unsigned bits = static_cast<unsigned>(address.size()) * 8;
  // "default" carries no family, so it covers an address of either one; the listing has to be of
  // the address's own family.
  if (destination == "default") return 0u;
  const std::size_t slash = destination.find('/');
  // ip(8) prints a host route without a slash, so the full length stands: 32 or 128.
  unsigned length = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = destination.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The digits must be used up to the last one, so "24x" is refused, as is a length beyond the
    // address.
    if (error != std::errc{} || end != digits.data() + digits.size() || length > bits)
      return std::nullopt;
  }
  const auto network = address_bytes(destination.substr(0, slash));
  if (!network || network->size() != address.size()) return std::nullopt;
  for (unsigned bit = 0; bit < length; ++bit) {
    const unsigned byte = bit / 8;
    const unsigned mask = 0x80u >> (bit % 8);
    if (((*network)[byte] & mask) != (address[byte] & mask)) return std::nullopt;
  }
  return length;
}

std::vector<std::string_view> words_in(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // white_space_at gives the width of the white space in bytes, so a wide space character is
    // stepped over whole.
    if (const std::size_t space = white_space_at(line, i); space > 0) {
      i += space;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && white_space_at(line, end) == 0) ++end;
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

struct NextHop {
  std::string gateway;
  std::string device;
  bool dead = false;
};

// One next hop's words: "via [inet|inet6] {gateway}", "dev {device}", "dead".
NextHop next_hop_of(const std::vector<std::string_view>& words, std::size_t from) {
  NextHop hop;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (words[i] == "dead") hop.dead = true;
    // "dead" takes no value and may be the last word, so it is tested before this check; "via" and
    // "dev" need a word after them.
    if (i + 1 >= words.size()) continue;
    if (words[i] == "via" && hop.gateway.empty()) {
      std::size_t at = i + 1;
      // A gateway of the other family is printed with its family first, as in "via inet6 fe80::1";
      // the address is then one word further on.
      if ((words[at] == "inet" || words[at] == "inet6") && at + 1 < words.size()) ++at;
      hop.gateway = std::string(words[at]);
    }
    if (words[i] == "dev" && hop.device.empty()) hop.device = std::string(words[i + 1]);
  }
  return hop;
}

struct Route {
  // ip(8) leaves the type out for ordinary routes, hence the default.
  std::string_view type = "unicast";
  std::string_view destination;
  // Stays 0 when the line names no metric.
  unsigned long metric = 0;
  std::vector<NextHop> hops;  // the route's own, then its "nexthop" lines'
};

bool is_type(std::string_view word) {
  for (const std::string_view type : {"unicast", "local", "broadcast", "multicast", "anycast",
                                      "blackhole", "unreachable", "prohibit", "throw", "nat"}) {
    if (word == type) return true;
  }
  return false;
}

std::vector<Route> routes_of(std::string_view text) {
  std::vector<Route> routes;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::vector<std::string_view> words = words_in(line);
    if (words.empty()) continue;
    if (words.front() == "nexthop") {
      // A multipath route's next hop, on its own line after the route.
      if (!routes.empty()) routes.back().hops.push_back(next_hop_of(words, 1));
      continue;
    }
    Route route;
    std::size_t first = 0;
    if (is_type(words.front())) route.type = words[first++];
    if (first >= words.size()) continue;
    route.destination = words[first];
    for (std::size_t i = first + 1; i + 1 < words.size(); ++i) {
      if (words[i] != "metric") continue;
      const std::string_view digits = words[i + 1];
      (void)std::from_chars(digits.data(), digits.data() + digits.size(), route.metric);
    }
    const NextHop own = next_hop_of(words, first + 1);
    // A multipath route's first line names no device, so no empty hop is put before those its
    // "nexthop" lines add.
    if (!own.device.empty()) route.hops.push_back(own);
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace

std::optional<DefaultGateway> choose_outside_route(std::string_view routes,
                                                   const std::string& address,
                                                   const std::string& tun) {
  const auto target = address_bytes(address);
  if (!target) return std::nullopt;
  struct Best {
    unsigned length = 0;
    unsigned long metric = 0;
    std::optional<DefaultGateway> path;  // none: a route that reaches nothing
  };
  std::optional<Best> best;
  for (const Route& route : routes_of(routes)) {
    const auto length = covering_length(route.destination, *target);
    // A longer prefix wins whatever its metric; the metric decides only between equal lengths. Of
    // two default routes with metrics 100 and 600 the first is taken, and a tunnel's /1, though
    // longer, never becomes a candidate.
    if (!length) continue;
    Best candidate{*length, route.metric, std::nullopt};
    if (route.type == "unicast") {
      const auto hop = std::find_if(route.hops.begin(), route.hops.end(), [&](const NextHop& h) {
        return !h.dead && !h.device.empty() && h.device != tun;
      });
      // Through the tunnel alone (or dead): not a path outside it.
      if (hop == route.hops.end()) continue;
      // A type that reaches nothing skips this and competes with an empty path. An unreachable /24
      // thus beats a default route, and the answer is none.
      candidate.path = DefaultGateway{hop->gateway, hop->device};
    } else if (route.type != "unreachable" && route.type != "blackhole" &&
               route.type != "prohibit" && route.type != "throw") {
      continue;
    }
    // Both comparisons are strict, so of two equal routes the one listed first stays.
    if (!best || candidate.length > best->length ||
        (candidate.length == best->length && candidate.metric < best->metric)) {
      best = std::move(candidate);
    }
  }
  if (!best) return std::nullopt;
  return best->path;
}

std::optional<DefaultGateway> outside_path_to(const std::string& address, const std::string& tun) {
  const auto read = read_ip(ip_args::route_show_main(family_of_address(address)));
  if (!read) return std::nullopt;
  // The converted text is a temporary that lives until this call returns, long enough for the
  // views the parser takes into it.
  return choose_outside_route(utf8_lossy(*read), address, tun);
}

std::string path_text(const DefaultGateway& path) {
  if (path.gateway.empty()) return "dev " + path.device;
  return "via " + path.gateway + " dev " + path.device;
}

}  // namespace ostrel
