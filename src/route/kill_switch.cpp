#include "route/kill_switch.hpp"

#include <nftables/libnftables.h>

#include "base/shared_library.hpp"

namespace ostrel {
namespace {

// The part of libnftables this module uses, loaded on demand.
struct Nft {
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
  const int status = api->run(ctx, commands.c_str());
  Result<std::string> result = fail("");
  if (status == 0) {
    const char* output = api->output_buffer(ctx);
    result = std::string(output ? output : "");
  } else {
    result = fail(first_line(api->error_buffer(ctx)));
  }
  api->ctx_free(ctx);
  return result;
}

bool plain_interface_name(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string exception_rule(const KillSwitchException& e, uid_t owner) {
  const bool v6 = e.to.family() == AF_INET6;
  return "meta skuid " + std::to_string(owner) + (v6 ? " ip6 daddr " : " ip daddr ") +
         e.to.ip_text() + (e.transport == Transport::Udp ? " udp dport " : " tcp dport ") +
         std::to_string(e.to.port()) + " accept\n";
}

}  // namespace

Result<std::string> kill_switch_ruleset(const KillSwitchRules& rules) {
  if (!plain_interface_name(rules.tun_name)) {
    return fail("invalid interface name '" + rules.tun_name + "'");
  }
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
    if (e.to.family() == AF_INET || e.to.family() == AF_INET6)
      text += exception_rule(e, rules.owner);
  }
  text +=
      // DHCP and DHCPv6 clients.
      "udp sport 68 udp dport 67 accept\n"
      "udp sport 546 udp dport 547 accept\n"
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

Result<void> install_kill_switch(const KillSwitchRules& rules) {
  auto text = kill_switch_ruleset(rules);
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
    if (listing->compare(start, end - start, "table inet ostrel") == 0) return true;
    start = end + 1;
  }
  return false;
}

Result<bool> remove_kill_switch() {
  auto present = kill_switch_present();
  if (!present) return fail(present.error());
  if (!*present) return false;
  if (auto done = run_nft("delete table inet ostrel\n"); !done)
    return fail("kill switch: " + done.error());
  return true;
}

Result<KillSwitchGuard> KillSwitchGuard::install(KillSwitchRules rules) {
  if (auto done = install_kill_switch(rules); !done) return fail(done.error());
  return KillSwitchGuard(std::move(rules));
}

KillSwitchGuard::KillSwitchGuard(KillSwitchGuard&& other) noexcept
    : rules_(std::move(other.rules_)), owned_(std::exchange(other.owned_, false)) {}

KillSwitchGuard::~KillSwitchGuard() {
  if (owned_) (void)remove_kill_switch();
}

Result<void> KillSwitchGuard::update_exceptions(std::vector<KillSwitchException> exceptions) {
  KillSwitchRules next = rules_;
  next.exceptions = std::move(exceptions);
  if (auto done = install_kill_switch(next); !done) return done;
  rules_ = std::move(next);
  return {};
}

}  // namespace ostrel
