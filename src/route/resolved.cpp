/*
 * Talks to systemd-resolved over the system bus to set, check and undo the DNS of one link. Each
 * public operation that needs the bus opens a connection of its own, makes its calls and closes
 * it, so nothing is kept between them. A call builds its message through a callback that appends
 * the arguments, and comes back as either nothing or an error with the D-Bus name and a text.
 * Setting a link takes three calls in a row, and a failure in the second or third reverts the
 * link.
 */
#include "route/resolved.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include "base/os_error.hpp"
#include "base/shared_library.hpp"
#include "base/socket_address.hpp"
#include "route/resolver.hpp"

namespace ostrel {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
// A resolved that does not answer within this is as good as absent.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// The part of sd-bus this module uses, from libsystemd loaded on demand.
struct SdBus {
  // Has to stay loaded as long as the pointers below are in use, the closing of the bus included.
  SharedLibrary library;
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_flush_close_unref) close = nullptr;
  decltype(&sd_bus_set_method_call_timeout) set_timeout = nullptr;
  decltype(&sd_bus_message_new_method_call) new_call = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_array) append_array = nullptr;
  decltype(&sd_bus_message_open_container) open_container = nullptr;
  decltype(&sd_bus_message_close_container) close_container = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_unref) unref = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
};

Result<SdBus> load_sd_bus() {
  auto library = SharedLibrary::open("libsystemd.so.0");
  if (!library) return fail(library.error());
  SdBus api{.library = std::move(*library)};
  const SharedLibrary& lib = api.library;
  std::optional<std::string> missing;
  // Each slot's declared type picks the type of the looked-up function, and the first symbol not
  // found becomes the error.
  const auto get = [&]<class F>(F& slot, const char* name) {
    slot = lib.function<F>(name);
    if (slot == nullptr && !missing) missing = lib.missing(name);
  };
  get(api.open_system, "sd_bus_open_system");
  get(api.close, "sd_bus_flush_close_unref");
  get(api.set_timeout, "sd_bus_set_method_call_timeout");
  get(api.new_call, "sd_bus_message_new_method_call");
  get(api.append, "sd_bus_message_append");
  get(api.append_array, "sd_bus_message_append_array");
  get(api.open_container, "sd_bus_message_open_container");
  get(api.close_container, "sd_bus_message_close_container");
  get(api.call, "sd_bus_call");
  get(api.read, "sd_bus_message_read");
  get(api.unref, "sd_bus_message_unref");
  get(api.error_free, "sd_bus_error_free");
  if (missing) return fail(*missing);
  return api;
}

// sd-bus returns errors as negative errno values, so the sign is turned first: -22 becomes 22,
// EINVAL.
std::string errno_text(int negative) { return os_error_text(-negative); }

struct CallError {
  std::string name;  // the D-Bus error name, when the peer sent one
  std::string text;
};

// One connection to the system bus.
class Bus {
 public:
  static Result<Bus> open() {
    auto api = load_sd_bus();
    if (!api) return fail(api.error());
    sd_bus* bus = nullptr;
    if (const int r = api->open_system(&bus); r < 0) return fail("system bus: " + errno_text(r));
    (void)api->set_timeout(bus, kCallTimeoutUsec);
    return Bus(std::move(*api), bus);
  }
  // The moved-from object is left with a null bus, so that only one of the two closes the
  // connection.
  Bus(Bus&& other) noexcept
      : api_(std::move(other.api_)), bus_(std::exchange(other.bus_, nullptr)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // The body runs before the members are destroyed, so the library in api_ is still there for this
  // call.
  ~Bus() {
    if (bus_ != nullptr) api_.close(bus_);
  }
  const SdBus& api() const { return api_; }

  // Calls a method; `fill` appends the arguments; `reply_read` (if given)
  // reads the reply.
  std::optional<CallError> call(const char* destination, const char* path, const char* interface,
                                const char* member, const std::function<int(sd_bus_message*)>& fill,
                                const std::function<int(sd_bus_message*)>& reply_read = {}) {
    // The message is released on every path once it exists. The callbacks follow sd-bus's
    // convention, a negative errno for failure, and a reply reader must copy what it wants to
    // keep, because the reply is released before this returns.
    sd_bus_message* message = nullptr;
    int r = api_.new_call(bus_, &message, destination, path, interface, member);
    if (r < 0) return CallError{"", errno_text(r)};
    r = fill ? fill(message) : 0;
    if (r < 0) {
      api_.unref(message);
      return CallError{"", errno_text(r)};
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 means the connection's default, which open() has set.
    r = api_.call(bus_, message, 0, &error, &reply);
    api_.unref(message);
    std::optional<CallError> failed;
    if (r < 0) {
      // Name and text are copied here because error_free below releases the originals. A peer that
      // sent no message gets the errno's text instead.
      failed = CallError{error.name ? error.name : "",
                         error.message && *error.message ? error.message : errno_text(r)};
    } else if (reply_read) {
      if (const int read = reply_read(reply); read < 0) failed = CallError{"", errno_text(read)};
    }
    api_.error_free(&error);
    if (reply != nullptr) api_.unref(reply);
    return failed;
  }

  std::optional<CallError> call_resolved(const char* member,
                                         const std::function<int(sd_bus_message*)>& fill) {
    return call(kService, kPath, kManager, member, fill);
  }

 private:
  Bus(SdBus api, sd_bus* bus) : api_(std::move(api)), bus_(bus) {}
  SdBus api_;
  sd_bus* bus_ = nullptr;
};

Result<void> with_method(const char* member, const std::optional<CallError>& error) {
  // Success passes through unchanged, so the caller can hand over whatever the call gave.
  if (!error) return {};
  return fail(std::string("systemd-resolved: ") + member + ": " + error->text);
}

// SetLinkDNS's a(iay): each server as its family and address bytes.
int append_servers(const SdBus& api, sd_bus_message* m, int ifindex,
                   const std::vector<std::string>& servers) {
  // The arguments have to be appended in signature order, and each container closed before the
  // next begins. The address is a byte array, for which append_array takes a pointer and a size;
  // that is why the structs are opened by hand.
  int r = api.append(m, "i", ifindex);
  if (r < 0) return r;
  if ((r = api.open_container(m, 'a', "(iay)")) < 0) return r;
  for (const std::string& server : servers) {
    if ((r = api.open_container(m, 'r', "iay")) < 0) return r;
    if (const auto v4 = parse_ipv4_address(server)) {
      if ((r = api.append(m, "i", AF_INET)) < 0) return r;
      if ((r = api.append_array(m, 'y', v4->data(), v4->size())) < 0) return r;
    } else if (const auto v6 = parse_ipv6_address(server)) {
      if ((r = api.append(m, "i", AF_INET6)) < 0) return r;
      if ((r = api.append_array(m, 'y', v6->data(), v6->size())) < 0) return r;
    } else {
      // Text that is no IP address stops the build. The containers may stay open, since call()
      // drops the unfinished message without sending it.
      return -EINVAL;
    }
    if ((r = api.close_container(m)) < 0) return r;
  }
  return api.close_container(m);
}

int append_domains(const SdBus& api, sd_bus_message* m, int ifindex,
                   const std::vector<std::pair<std::string, bool>>& domains) {
  int r = api.append(m, "i", ifindex);
  if (r < 0) return r;
  if ((r = api.open_container(m, 'a', "(sb)")) < 0) return r;
  for (const auto& [domain, routing_only] : domains) {
    // sd-bus takes a D-Bus boolean as an int in its variable arguments, hence the cast.
    if ((r = api.append(m, "(sb)", domain.c_str(), static_cast<int>(routing_only))) < 0) return r;
  }
  return api.close_container(m);
}

// The path with "." and ".." folded, as the kernel would walk it (the links
// along it already followed by link_target).
std::string folded(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that an empty path still makes one round; empty parts, from a
  // doubled or trailing slash, are skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      // ".." at the root stays at the root. "/etc/../run/x" gives etc, drops it, then run and x:
      // "/run/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

bool resolver_file_is_resolveds(const std::string& resolver) {
  const std::string target = folded(link_target(resolver));
  return target == kResolvedStubFile || target == kResolvedServersFile;
}

Result<bool> resolved_on_bus() {
  auto bus = Bus::open();
  if (!bus) return fail("systemd-resolved: " + bus.error());
  // sd-bus writes a boolean as an int, so a bool here would be too small.
  int owned = 0;
  const SdBus& api = bus->api();
  // The question goes to the bus daemon itself, not to resolved, and asking it does not start the
  // service.
  const auto error = bus->call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      [&](sd_bus_message* m) { return api.append(m, "s", kService); },
      [&](sd_bus_message* reply) { return api.read(reply, "b", &owned); });
  if (error) return fail("systemd-resolved: NameHasOwner: " + error->text);
  return owned != 0;
}

bool resolved_runs_dns(const std::string& resolver) {
  if (!resolver_file_is_resolveds(resolver)) return false;
  // A failure to reach the bus counts as resolved not running; the cause is dropped.
  const Result<bool> on_bus = resolved_on_bus();
  return on_bus && *on_bus;
}

LinkDns full_tunnel_dns(const std::string& server) {
  // "." is the root domain, and true makes it routing-only: it steers lookups for all names to
  // this link without serving as a search suffix.
  return LinkDns{.servers = {server}, .domains = {{".", true}}, .default_route = true};
}

Result<void> set_link_dns(int ifindex, const LinkDns& dns) {
  auto bus = Bus::open();
  if (!bus) return fail("systemd-resolved: " + bus.error());
  const SdBus& api = bus->api();

  // resolved learns of new links from the kernel; until it has, it answers
  // NoSuchLink.
  std::optional<CallError> error;
  // The deadline limits the retries, not a call under way, which has its own timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    error = bus->call_resolved("SetLinkDNS", [&](sd_bus_message* m) {
      return append_servers(api, m, ifindex, dns.servers);
    });
    // Only NoSuchLink is worth another try; success or another error ends the loop at once. The
    // first attempt is made in any case, and each one builds a fresh message.
    if (!error || error->name != kNoSuchLink || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) return with_method("SetLinkDNS", error);

  // Once the servers are set, a later failure would leave the link half configured, so the link is
  // reverted. The error passed in is returned whatever the revert gives, since it is the one that
  // explains the failure.
  const auto undo = [&](Result<void> failed) {
    (void)bus->call_resolved("RevertLink",
                             [&](sd_bus_message* m) { return api.append(m, "i", ifindex); });
    return failed;
  };
  error = bus->call_resolved("SetLinkDomains", [&](sd_bus_message* m) {
    return append_domains(api, m, ifindex, dns.domains);
  });
  if (error) return undo(with_method("SetLinkDomains", error));
  error = bus->call_resolved("SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return api.append(m, "ib", ifindex, static_cast<int>(dns.default_route));
  });
  if (error) return undo(with_method("SetLinkDefaultRoute", error));
  return {};
}

Result<bool> revert_link_dns(int ifindex) {
  auto bus = Bus::open();
  if (!bus) return fail("systemd-resolved: RevertLink: " + bus.error());
  const SdBus& api = bus->api();
  const auto error = bus->call_resolved("RevertLink", [&](sd_bus_message* m) {
    return api.append(m, "i", ifindex);
  });
  if (!error) return true;
  // A link that has gone has no settings left to revert, so this is reported as false and not as
  // an error.
  if (error->name == kNoSuchLink) return false;
  return fail("systemd-resolved: RevertLink: " + error->text);
}

}  // namespace ostrel
