// The mesh peer list and the small parsers it leans on. The first byte
// chooses the mode; the rest is text:
//
// even: a peer-list reply (decode_resp, parse_mesh_peers) applied twice to
//   a table holding the server alone (update_mesh_peers). At most kMaxLinks
//   links, one per distinct key text, never this client's own; every link's
//   key is the Base64 of its listed text; routing by each link's prefixes
//   finds that link or one before it in table order; the second application
//   adds nothing.
// odd: the text through each parser, with its round trip where it has one:
//   socket addresses, IPv4 and IPv6 addresses and prefixes, allowed
//   prefixes, Base64 and the server's key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/mesh_peers.hpp"
#include "base/base64.hpp"
#include "base/ip_prefix.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "engine/keys.hpp"
#include "mesh/mesh.hpp"
#include "tunnel/peer_table.hpp"

namespace {

using namespace ostrel;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "mesh_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Our own key and the server's, made once.
struct Keys {
  SecretKey own;
  PublicKey server{};
  std::string own_text;
  Keys() {
    for (int i = 0; i < 32; ++i) own.bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
    SecretKey server_secret;
    for (int i = 0; i < 32; ++i) server_secret.bytes[i] = static_cast<std::uint8_t>(3 * i + 2);
    server = public_key_of(server_secret);
    own_text = key_to_text(public_key_of(own));
  }
};

void apply_list(std::string_view text) {
  static const Keys keys;
  const auto reply = decode_resp(text);
  if (!reply) return;
  const std::vector<MeshPeer> list = parse_mesh_peers(reply->peers);
  if (list.empty()) return;
  auto server = engine::create_instance(keys.own, keys.server);
  if (!server) broken("no server instance");
  auto table =
      make_peer_table(keys.own, std::move(*server), SocketAddress::ipv4({192, 0, 2, 1}, 51820), {});
  if (!table) broken("no table");
  PeerTable& peers = **table;
  update_mesh_peers(peers, list, keys.own_text);
  const std::size_t links = peers.links.size();
  update_mesh_peers(peers, list, keys.own_text);
  if (peers.links.size() != links) broken("the same list twice added links");
  if (links > kMaxLinks) broken("more links than kMaxLinks");
  if (peers.links_by_text.size() != links || peers.links_by_key.size() != links)
    broken("indexes out of step");
  for (std::size_t position = 0; position < links; ++position) {
    const Peer& link = *peers.links[position];
    if (link.key_text == keys.own_text) broken("a link to this client itself");
    const auto decoded = base64_decode(trim_unicode_space(link.key_text));
    if (!decoded || decoded->size() != 32 ||
        !std::equal(decoded->begin(), decoded->end(), link.key.begin()))
      broken("a link's key is not its text's", link.key_text);
    for (const AllowedPrefix& prefix : link.prefixes) {
      if ((prefix.network & prefix.mask) != prefix.network) broken("a prefix with host bits");
      const Peer* routed = route_ipv4(peers, prefix.network);
      if (routed == nullptr) broken("a link's prefix routes nowhere");
      std::size_t routed_position = 0;
      while (peers.links[routed_position].get() != routed) ++routed_position;
      if (routed_position > position) broken("routing skips an earlier link");
    }
  }
}

void parsers(std::string_view text) {
  if (const auto address = parse_socket_address(text)) {
    const std::string shown = address->to_string();
    const auto again = parse_socket_address(shown);
    if (!again || !(*again == *address) || again->to_string() != shown)
      broken("socket address round trip", shown);
    if (address->port() != again->port()) broken("port changed");
  }
  if (const auto v4 = parse_ipv4_address(text)) {
    if (ipv4_to_string(*v4) != text) broken("IPv4 text is not canonical", text);
  }
  if (const auto v6 = parse_ipv6_address(text)) {
    const std::string shown = ipv6_to_string(*v6);
    const auto again = parse_ipv6_address(shown);
    if (!again || *again != *v6 || ipv6_to_string(*again) != shown)
      broken("IPv6 round trip", shown);
  }
  if (const auto prefix = parse_ipv4_prefix(text)) {
    if (!parse_ipv4_address(prefix->address_text())) broken("a prefix's address does not parse");
  }
  if (const auto prefix = parse_ipv6_prefix(text)) {
    if (prefix->prefix_len > 128 || !parse_ipv6_address(prefix->address_text()))
      broken("IPv6 prefix");
  }
  if (const auto allowed = parse_allowed_prefix(text)) {
    if ((allowed->network & allowed->mask) != allowed->network)
      broken("allowed prefix with host bits");
    const std::uint32_t mask = allowed->mask;
    if (mask != 0 && ((~mask) & (~mask + 1)) != 0) broken("a mask that is not a prefix");
  }
  if (const auto bytes = base64_decode(text)) {
    if (base64_encode(*bytes) != text) broken("Base64 decoding is not strict", text);
  }
  (void)trim_unicode_space(text);
  for (const KeyText length : {KeyText::Exact, KeyText::MayRunLonger}) {
    const auto key = decode_public_key(text, length);
    const auto bytes = base64_decode(trim_unicode_space(text));
    const bool fits = bytes && (length == KeyText::Exact ? bytes->size() == 32 : bytes->size() >= 32);
    if (key.has_value() != fits) broken("a key decoded against its length rule", text);
    if (key && !std::equal(key->begin(), key->end(), bytes->begin()))
      broken("the key is not the text's first 32 bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    parsers(text);
  } else {
    apply_list(text);
  }
  return 0;
}
