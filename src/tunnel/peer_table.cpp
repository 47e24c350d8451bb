#include "tunnel/peer_table.hpp"

#include <algorithm>
#include <cstring>

#include "base/ip_prefix.hpp"
#include "engine/messages.hpp"

namespace ostrel {
namespace {

using engine::TimePoint;

// A heap entry per peer and deadline change towards earlier; rebuilt from
// the peers' armed deadlines when full.
constexpr std::size_t kTimerEntries = (kMaxLinks + 1) * 4;

// The peer's receiver indices into the index map, its next timer deadline
// into the timer queue: after every engine call on it, and when it is added.
void keep_books(PeerTable& table, Peer& peer) {
  if (peer.kind == PeerKind::Link) {
    const std::array<std::uint32_t, 4> now = peer.instance.local_indices();
    if (now != peer.indices) {
      for (const std::uint32_t old : peer.indices) {
        if (std::find(now.begin(), now.end(), old) == now.end())
          table.links_by_index.erase(old, &peer);
      }
      for (const std::uint32_t added : now) {
        if (std::find(peer.indices.begin(), peer.indices.end(), added) == peer.indices.end()) {
          table.links_by_index.insert(added, &peer);
        }
      }
      peer.indices = now;
    }
  }
  // A deadline that moved later leaves the earlier entry armed: it fires
  // early once, finds nothing to do, and arms the real one.
  const auto deadline = peer.instance.next_timer_deadline();
  if (deadline && (!peer.armed || *deadline < *peer.armed)) {
    table.timers.arm(peer, *deadline, [&table](auto&& add) {
      add(*table.server);
      for (auto& link : table.links) add(*link);
    });
  }
}

}  // namespace

EngineCall::~EngineCall() { keep_books(table_, peer_); }

std::size_t KeyHash::operator()(const PublicKey& key) const {
  std::uint64_t h;
  std::memcpy(&h, key.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

Result<std::shared_ptr<PeerTable>> make_peer_table(const SecretKey& private_key,
                                                   engine::Instance server,
                                                   SocketAddress server_endpoint,
                                                   const engine::InstanceConfig& link_config) {
  auto opener = engine::InitiationOpener::create(private_key);
  if (!opener) return fail(opener.error());
  auto gate = engine::HandshakeGate::create(private_key);
  if (!gate) return fail(gate.error());
  auto table = std::make_shared<PeerTable>();
  table->private_key = private_key;
  table->link_config = link_config;
  // A link starts handshakes for traffic only: a listed peer nobody talks to
  // costs nothing, and a peer list cannot make the client a reflector.
  table->link_config.keepalive_initiates = false;
  table->opener = std::move(*opener);
  table->gate = std::move(*gate);
  table->server = std::make_unique<Peer>(PeerKind::Server, std::move(server), server_endpoint,
                                         std::vector<AllowedPrefix>{}, PublicKey{}, std::string{});
  table->links.reserve(kMaxLinks);
  table->links_by_text.reserve(kMaxLinks);
  table->links_by_key.reserve(kMaxLinks);
  table->timers.reserve(kTimerEntries);
  keep_books(*table, *table->server);
  return table;
}

void update_links(PeerTable& table, std::span<const LinkUpdate> updates) {
  // Which listed keys are new (the first listing of each), as far as room is left.
  std::vector<const LinkUpdate*> fresh;
  {
    std::lock_guard guard(table.lock);
    std::size_t room = kMaxLinks - table.links.size();
    std::unordered_map<std::string_view, bool> seen;
    for (const LinkUpdate& update : updates) {
      if (room == 0) break;
      if (!update.key || table.links_by_text.contains(update.key_text)) continue;
      if (!seen.emplace(update.key_text, true).second) continue;
      fresh.push_back(&update);
      --room;
    }
  }

  // The expensive part, outside the lock: a DH per new instance.
  std::unordered_map<std::string_view, engine::Instance> made;
  for (const LinkUpdate* update : fresh) {
    auto instance = engine::create_instance(table.private_key, *update->key, table.link_config);
    if (instance) made.emplace(update->key_text, std::move(*instance));
  }

  std::lock_guard guard(table.lock);
  for (const LinkUpdate& update : updates) {
    if (const auto known = table.links_by_text.find(update.key_text);
        known != table.links_by_text.end()) {
      if (update.endpoint) known->second->endpoint = update.endpoint;
      continue;
    }
    const auto instance = made.find(update.key_text);
    if (instance == made.end() || table.links.size() >= kMaxLinks) continue;
    // Two listed keys can differ in text (blanks) and be the same key: the
    // first one's link serves both routes-wise, the second gets none.
    if (table.links_by_key.contains(*update.key)) continue;
    const auto position = static_cast<std::uint32_t>(table.links.size());
    auto& link = table.links.emplace_back(
        std::make_unique<Peer>(PeerKind::Link, std::move(instance->second), update.endpoint,
                               update.prefixes, *update.key, update.key_text));
    link->socket = table.link_socket;
    made.erase(instance);
    table.links_by_text.emplace(link->key_text, link.get());
    table.links_by_key.emplace(link->key, link.get());
    for (const AllowedPrefix& prefix : link->prefixes) table.routes.insert(prefix, position);
    keep_books(table, *link);
  }
}

void use_sockets(PeerTable& table, int server_socket, int link_socket) {
  std::lock_guard guard(table.lock);
  table.server->socket = server_socket;
  table.link_socket = link_socket;
  for (auto& link : table.links) link->socket = link_socket;
}

Peer* sole_peer(const PeerTable& table, int socket) {
  Peer& server = *table.server;
  if (server.socket != socket || table.link_socket == socket || server.roams) return nullptr;
  return &server;
}

bool has_link(PeerTable& table, const std::string& key_text) {
  std::lock_guard guard(table.lock);
  return table.links_by_text.contains(key_text);
}

Peer* route_ipv4(const PeerTable& table, std::uint32_t destination) {
  const std::uint32_t position = table.routes.lookup(destination);
  return position == PrefixTrie::kNone ? nullptr : table.links[position].get();
}

Peer* link_by_index(const PeerTable& table, std::uint32_t receiver_index) {
  return table.links_by_index.find(receiver_index);
}

Peer* link_by_key(const PeerTable& table, const PublicKey& key) {
  const auto found = table.links_by_key.find(key);
  return found == table.links_by_key.end() ? nullptr : found->second;
}

Peer* link_for_datagram(const PeerTable& table, std::span<const std::uint8_t> datagram,
                        std::optional<engine::OpenedInitiation>& opened) {
  using engine::is_message;
  using engine::MessageType;
  if (is_message(datagram, MessageType::Data) || is_message(datagram, MessageType::CookieReply)) {
    return link_by_index(table, engine::load_le32(datagram.data() + 4));
  }
  if (is_message(datagram, MessageType::Response)) {
    return link_by_index(table, engine::load_le32(datagram.data() + 8));
  }
  opened = table.opener.open(datagram);  // checks the type and length itself
  return opened ? link_by_key(table, opened->sender) : nullptr;
}

std::optional<TimePoint> next_timer_deadline(PeerTable& table) { return table.timers.next(); }

Peer* take_due_timer(PeerTable& table, TimePoint now) { return table.timers.take_due(now); }

bool may_deliver(const Peer& peer, const engine::EngineResult& result) {
  if (peer.kind == PeerKind::Server) return true;
  if (result.kind != engine::ResultKind::DeliverV4) return false;
  const std::uint32_t source = ipv4_to_u32(std::span(result.source).first<4>());
  return peer.sources.holds(source);
}

}  // namespace ostrel
