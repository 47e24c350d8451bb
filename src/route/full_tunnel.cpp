#include "route/full_tunnel.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "route/ip.hpp"

namespace ostrel {
namespace {

using ip_args::Half;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path, mode_t* mode = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (mode) *mode = info.st_mode & 07777;
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// Writes the whole content (creating the file with mode when missing,
// truncating it otherwise) and, when given, sets the permissions. True only
// when every byte reached the file.
bool write_file(const std::string& path, std::string_view content, mode_t mode, bool set_mode,
                bool sync) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  bool ok = write_all(fd.get(), content);
  if (set_mode) ::fchmod(fd.get(), mode);
  if (ok && sync) ok = ::fsync(fd.get()) == 0;
  return ::close(fd.release()) == 0 && ok;
}

// Content and permissions of from, written to to.
bool copy_file(const std::string& from, const std::string& to, bool sync) {
  mode_t mode = 0644;
  const std::optional<std::string> content = read_file(from, &mode);
  if (!content) return false;
  return write_file(to, *content, mode, true, sync);
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Certainly not there (a failure to look is not taken for absence).
bool absent(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string nameserver_line(const std::string& address) { return "nameserver " + address + "\n"; }

// The name server inside the VPN: the network's first three numbers, then
// ".1". Nothing when the text has no "/" or no IPv4 address before it.
std::optional<std::string> vpn_nameserver(const std::optional<std::string>& network) {
  if (!network) return std::nullopt;
  const std::size_t slash = network->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto address = parse_ipv4_address(std::string_view(*network).substr(0, slash));
  if (!address) return std::nullopt;
  return std::to_string((*address)[0]) + "." + std::to_string((*address)[1]) + "." +
         std::to_string((*address)[2]) + ".1";
}

// Points the resolver file at the name server. The resolver file is only
// replaced when its original content is safe: in a backup made now, in a
// backup left by an earlier run (kept as it is: it holds the original, while
// the resolver file may still hold that run's name server), or because there
// was no resolver file at all.
void replace_resolver(const std::string& nameserver, RouteState& state) {
  const ResolverFiles& files = state.files;
  bool original_safe;
  if (exists(files.backup)) {
    original_safe = true;
  } else if (absent(files.resolver)) {
    original_safe = true;
    state.resolver_created = true;
  } else {
    original_safe = copy_file(files.resolver, files.backup, true);
    // A partial copy must not pass for a backup at the next set-up.
    if (!original_safe) ::unlink(files.backup.c_str());
  }
  if (!original_safe) return;
  if (!write_file(files.resolver, nameserver_line(nameserver), 0644, false, false) &&
      state.resolver_created) {
    // Whatever part of the line made it in is ours to take back now.
    ::unlink(files.resolver.c_str());
    state.resolver_created = false;
  }
}

void restore_resolver(const RouteState& state) {
  const ResolverFiles& files = state.files;
  if (exists(files.backup)) {
    // The backup goes only once its content is back in place.
    if (copy_file(files.backup, files.resolver, false)) ::unlink(files.backup.c_str());
    return;
  }
  if (state.resolver_created &&
      read_file(files.resolver) == nameserver_line(*state.dns_server)) {
    ::unlink(files.resolver.c_str());
  }
}

// The IPv6 half-size routes into the TUN interface without an IPv6 network:
// the machine's own IPv6 default route would otherwise carry every IPv6
// connection outside the tunnel. True when either route was added. Both
// vanish with the interface, should the teardown never run.
bool block_ipv6_outside(const std::string& tun_name) {
  const bool low = run_ip(ip_args::half_route_add(Half::LowV6, tun_name)).has_value();
  const bool high = run_ip(ip_args::half_route_add(Half::HighV6, tun_name)).has_value();
  return low || high;
}

}  // namespace

Result<RouteState> enable_full_tunnel(const std::vector<std::string>& keep_reachable,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files) {
  Result<DefaultGateway> found = detect_default_gateway();
  if (!found) return fail(found.error());

  RouteState state;
  state.gateway = found->gateway;
  state.tun_name = tun_name;
  state.ipv6 = ipv6;
  state.files = files;

  for (const std::string& address : keep_reachable) {
    if (run_ip(ip_args::host_route_add(address, found->gateway, found->device))) {
      state.bypass_routes.push_back(address);
    }
  }

  bool rule_added = false;
  if (const std::optional<std::string> local = find_local_ipv4(found->device)) {
    (void)run_ip(ip_args::rule_add_from(*local));
    (void)run_ip(ip_args::table_default_add(found->gateway, found->device));
    rule_added = true;
  }

  const auto roll_back = [&](bool low_half_added) {
    for (const std::string& address : state.bypass_routes) {
      delete_host_route(address, state.gateway);
    }
    if (rule_added) {
      (void)run_ip(ip_args::rule_del_table());
      (void)run_ip(ip_args::table_flush());
    }
    if (low_half_added) (void)run_ip(ip_args::half_route_del(Half::LowV4, tun_name));
  };

  if (Result<void> low = run_ip(ip_args::half_route_add(Half::LowV4, tun_name)); !low) {
    roll_back(false);
    return fail(low.error());
  }
  if (Result<void> high = run_ip(ip_args::half_route_add(Half::HighV4, tun_name)); !high) {
    roll_back(true);
    return fail(high.error());
  }

  if (ipv6 && run_ip(ip_args::half_route_add(Half::LowV6, tun_name))) {
    (void)run_ip(ip_args::half_route_add(Half::HighV6, tun_name));
  }
  if (!ipv6) state.ipv6_blocked = block_ipv6_outside(tun_name);

  if (const std::optional<std::string> nameserver = vpn_nameserver(network)) {
    replace_resolver(*nameserver, state);
    state.dns_server = *nameserver;
  }
  return state;
}

void disable_full_tunnel(const RouteState& state) {
  if (state.dns_server) restore_resolver(state);
  (void)run_ip(ip_args::half_route_del(Half::LowV4, state.tun_name));
  (void)run_ip(ip_args::half_route_del(Half::HighV4, state.tun_name));
  if (state.ipv6 || state.ipv6_blocked) {
    (void)run_ip(ip_args::half_route_del(Half::LowV6, state.tun_name));
    (void)run_ip(ip_args::half_route_del(Half::HighV6, state.tun_name));
  }
  for (const std::string& address : state.bypass_routes) {
    delete_host_route(address, state.gateway);
  }
  (void)run_ip(ip_args::rule_del_table());
  (void)run_ip(ip_args::table_flush());
}

}  // namespace ostrel
