#include "route/ip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/child_process.hpp"
#include "base/ip_prefix.hpp"
#include "base/socket_address.hpp"
#include "base/trusted_file.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace ip_args {

IpArgs route_show_default(int family) {
  if (family == AF_INET6) return {"-6", "route", "show", "default"};
  return {"route", "show", "default"};
}
IpArgs addr_show(const std::string& dev) { return {"addr", "show", dev}; }
IpArgs route_add(const std::string& cidr, const std::string& tun) {
  return {"route", "add", cidr, "dev", tun};
}
IpArgs addr_add(const std::string& cidr, const std::string& tun) {
  return {"addr", "add", cidr, "dev", tun};
}
IpArgs host_route_del(const std::string& address, const std::string& gw) {
  if (family_of_address(address) == AF_INET6)
    return {"-6", "route", "del", address + "/128", "via", gw};
  return {"route", "del", address + "/32", "via", gw};
}
IpArgs host_route_add(const std::string& address, const std::string& gw, const std::string& dev) {
  if (family_of_address(address) == AF_INET6)
    return {"-6", "route", "add", address + "/128", "via", gw, "dev", dev};
  return {"route", "add", address + "/32", "via", gw, "dev", dev};
}
IpArgs rule_add_from(const std::string& local_address) {
  return {"rule", "add", "from", local_address, "table", "100"};
}
IpArgs table_default_add(const std::string& gw, const std::string& dev) {
  return {"route", "add", "default", "via", gw, "dev", dev, "table", "100"};
}

namespace {
IpArgs half_route(const char* verb, Half half, const std::string& tun) {
  switch (half) {
    case Half::LowV4: return {"route", verb, "0.0.0.0/1", "dev", tun};
    case Half::HighV4: return {"route", verb, "128.0.0.0/1", "dev", tun};
    case Half::LowV6: return {"-6", "route", verb, "::/1", "dev", tun};
    case Half::HighV6: return {"-6", "route", verb, "8000::/1", "dev", tun};
  }
  return {};
}
}  // namespace

IpArgs half_route_add(Half half, const std::string& tun) { return half_route("add", half, tun); }
IpArgs half_route_del(Half half, const std::string& tun) { return half_route("del", half, tun); }
IpArgs rule_del_table() { return {"rule", "del", "table", "100"}; }
IpArgs table_flush() { return {"route", "flush", "table", "100"}; }
IpArgs rule_del_from(const std::string& local_address) {
  return {"rule", "del", "from", local_address, "table", "100"};
}
IpArgs table_default_del(const std::string& gw, const std::string& dev) {
  return {"route", "del", "default", "via", gw, "dev", dev, "table", "100"};
}
IpArgs route_get(const std::string& address) { return {"route", "get", address}; }

namespace {
IpArgs kept_route(const char* verb, const HostRoute& route) {
  IpArgs args{"route", verb, route.address + "/32"};
  if (route.gateway) {
    args.push_back("via");
    args.push_back(*route.gateway);
  }
  args.push_back("dev");
  args.push_back(route.device);
  return args;
}
}  // namespace

IpArgs kept_route_add(const HostRoute& route) { return kept_route("add", route); }
IpArgs kept_route_del(const HostRoute& route) { return kept_route("del", route); }
IpArgs route_del(const std::string& cidr, const std::string& tun) {
  return {"route", "del", cidr, "dev", tun};
}
IpArgs addr_del(const std::string& cidr, const std::string& tun) {
  if (family_of_address(cidr) == AF_INET6) return {"-6", "addr", "del", cidr, "dev", tun};
  return {"addr", "del", cidr, "dev", tun};
}

}  // namespace ip_args

namespace {

IpArgs with_program(const IpArgs& args) {
  IpArgs argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ip_program());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string joined(const IpArgs& args) {
  std::string text;
  for (const std::string& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t space = white_space_at(text, i);
    if (space > 0) {
      if (in_word) out.push_back(text.substr(start, i - start));
      in_word = false;
      i += space;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

// A stand-in is only run when nobody but root (or this program's own user)
// could have put it there: an absolute path to a file that user owns and that
// neither group nor others may write. A path that names nothing is kept, so
// that starting it fails as "not found".
bool stand_in_is_trusted(const char* path) {
  if (path[0] != '/') return false;
  struct stat st {};
  if (::stat(path, &st) != 0) return errno == ENOENT;
  return !distrust_reason(st);
}

}  // namespace

std::string ip_program() {
  if (const char* stand_in = std::getenv(kTestIpProgramVariable);
      stand_in && *stand_in && stand_in_is_trusted(stand_in))
    return stand_in;
  for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "/usr/sbin/ip";
}

Result<std::string> read_ip(const IpArgs& args) {
  Result<CommandOutput> read = read_command_output(with_program(args));
  if (!read) return fail(read.error());
  return std::move(read->output);
}

Result<void> run_ip(const IpArgs& args) {
  Result<ExitStatus> status = run_command(with_program(args));
  if (!status) return fail("ip " + joined(args) + ": " + status.error());
  if (!status->success()) return fail("ip " + joined(args) + " failed (" + status->text() + ")");
  return {};
}

Result<void> run_ip_quietly(const IpArgs& args) {
  Result<CommandOutput> done = read_command_output(with_program(args));
  if (!done) return fail("ip " + joined(args) + ": " + done.error());
  if (!done->status.success())
    return fail("ip " + joined(args) + " failed (" + done->status.text() + ")");
  return {};
}

Result<void> add_route(const std::array<std::uint8_t, 4>& address, std::uint8_t prefix_len,
                       const std::string& tun) {
  return run_ip(ip_args::route_add(ipv4_prefix_text(address, prefix_len), tun));
}

void add_ipv6_address(const std::string& tun, const std::string& address, std::uint8_t prefix_len) {
  (void)run_ip(ip_args::addr_add(address + "/" + std::to_string(prefix_len), tun));
}

int family_of_address(const std::string& address) {
  return address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

const std::optional<DefaultGateway>& OutsidePaths::of(int family) const {
  return family == AF_INET6 ? v6 : v4;
}
const std::optional<DefaultGateway>& OutsidePaths::to(const std::string& address) const {
  return of(family_of_address(address));
}

OutsidePaths detect_outside_paths() {
  OutsidePaths paths;
  if (auto v4 = detect_default_gateway(AF_INET)) paths.v4 = std::move(*v4);
  if (auto v6 = detect_default_gateway(AF_INET6)) paths.v6 = std::move(*v6);
  return paths;
}

// ip(8) lists a family's default routes in the kernel's order of preference:
// lowest metric first, the order in which the kernel itself takes them. A
// route is one line, or for a multipath route a line per next hop after its
// first. The path is the first line that names both a gateway and a device:
// the route the kernel sends through (its first next hop), never a backup
// route of a higher metric listed after it, and never words of two routes
// put together. A route without a gateway (a point-to-point link) gives no
// host route "via" anything and is passed over. "ip route get" is not asked:
// it would answer with this program's own host routes (and, without them,
// the routes into the tunnel), not with where the path outside the tunnel
// goes now.
Result<DefaultGateway> detect_default_gateway(int family) {
  Result<CommandOutput> read = read_command_output(with_program(ip_args::route_show_default(family)));
  if (!read) return fail("ip route: " + read.error());
  const std::string text = utf8_lossy(read->output);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::vector<std::string_view> all = words(std::string_view(text).substr(at, end - at));
    at = end + 1;
    std::optional<std::string_view> gateway;
    std::optional<std::string_view> device;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i] == "via" && !gateway) gateway = all[i + 1];
      if (all[i] == "dev" && !device) device = all[i + 1];
    }
    if (gateway && device) return DefaultGateway{std::string(*gateway), std::string(*device)};
  }
  return fail("could not detect default gateway");
}

std::optional<std::string> find_local_ipv4(const std::string& dev) {
  Result<CommandOutput> read = read_command_output(with_program(ip_args::addr_show(dev)));
  if (!read) return std::nullopt;
  const std::string text = utf8_lossy(read->output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.starts_with("inet ")) {
      line.remove_prefix(5);
      return std::string(line.substr(0, line.find('/')));
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
