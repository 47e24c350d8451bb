// Arbitrary texts as a join reply's `vpn_network` and `address` (split at the
// first newline). Besides "no crash, no sanitizer report": a network that is
// taken is an IPv4 prefix no wider than the bound that holds the assigned
// address, so that nothing derived from it (the server's tunnel address, the
// name server, the mesh links' limits) can reach past the VPN's own range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/join.hpp"
#include "base/ip_prefix.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  ostrel::JoinResponse reply;
  if (newline == std::string_view::npos) {
    reply.address = std::string(text);
  } else {
    reply.vpn_network = std::string(text.substr(0, newline));
    reply.address = std::string(text.substr(newline + 1));
  }
  const auto refusal = ostrel::vpn_network_refusal(reply);
  if (!reply.vpn_network) {
    if (refusal) broken("no network refused", *refusal);
    return 0;
  }
  if (refusal) {
    if (refusal->empty()) broken("empty refusal", text);
    return 0;
  }
  const auto network = ostrel::parse_ipv4_prefix(*reply.vpn_network);
  if (!network) broken("taken network does not parse", text);
  if (network->prefix_len < ostrel::kWidestVpnNetwork || network->prefix_len > 32)
    broken("taken network too wide or malformed", text);
  const auto assigned = ostrel::parse_ipv4_prefix(reply.address);
  if (!assigned) broken("taken network without an assigned address", text);
  const std::uint32_t mask = ostrel::prefix_mask(network->prefix_len);
  if ((ostrel::ipv4_to_u32(assigned->v4()) & mask) != (ostrel::ipv4_to_u32(network->v4()) & mask))
    broken("taken network does not hold the address", text);
  return 0;
}
