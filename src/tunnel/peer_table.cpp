#include "tunnel/peer_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/ip_prefix.hpp"
#include "engine/messages.hpp"

namespace ostrel {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Four receiver indices per link (pending initiation and three sessions), at
// most half the slots in use.
constexpr std::size_t kIndexSlots = std::bit_ceil(kMaxLinks * 4 * 2);
// A heap entry per peer and deadline change towards earlier; rebuilt from
// the peers' armed deadlines when full.
constexpr std::size_t kTimerEntries = (kMaxLinks + 1) * 4;

bool later(const PeerTable::TimerEntry& a, const PeerTable::TimerEntry& b) { return a.at > b.at; }

void rebuild_timers(PeerTable& table) {
  table.timers.clear();
  auto add = [&table](Peer& peer) {
    if (peer.armed) table.timers.push_back({*peer.armed, &peer});
  };
  add(*table.server);
  for (auto& link : table.links) add(*link);
  std::make_heap(table.timers.begin(), table.timers.end(), later);
}

void arm(PeerTable& table, Peer& peer, TimePoint at) {
  peer.armed = at;
  if (table.timers.size() == table.timers.capacity()) rebuild_timers(table);
  table.timers.push_back({at, &peer});
  std::push_heap(table.timers.begin(), table.timers.end(), later);
}

// An entry whose peer has since been armed for another time (or disarmed).
bool stale(const PeerTable::TimerEntry& entry) { return entry.peer->armed != entry.at; }

}  // namespace

void PrefixTrie::insert(const AllowedPrefix& prefix, std::uint32_t value) {
  const int length = std::popcount(prefix.mask);
  std::uint32_t node = 0;
  for (int depth = 0; depth < length; ++depth) {
    const unsigned bit = (prefix.network >> (31 - depth)) & 1u;
    if (nodes_[node].child[bit] == 0) {
      nodes_[node].child[bit] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
    }
    node = nodes_[node].child[bit];
  }
  nodes_[node].value = std::min(nodes_[node].value, value);
}

std::uint32_t PrefixTrie::lookup(std::uint32_t address) const {
  std::uint32_t best = nodes_[0].value;
  std::uint32_t node = 0;
  for (int depth = 0; depth < 32; ++depth) {
    node = nodes_[node].child[(address >> (31 - depth)) & 1u];
    if (node == 0) break;
    best = std::min(best, nodes_[node].value);
  }
  return best;
}

// calloc: memory this large comes fresh from the kernel, already zero, and
// costs nothing until written. Without it the table cannot be made at all.
IndexMap::IndexMap()
    : slots_(static_cast<Slot*>(std::calloc(kIndexSlots, sizeof(Slot)))), mask_(kIndexSlots - 1) {
  if (!slots_) throw std::bad_alloc();
}

Peer* IndexMap::find(std::uint32_t index) const {
  if (index == 0) return nullptr;
  for (std::size_t i = home(index);; i = (i + 1) & mask_) {
    if (slots_[i].index == index) return slots_[i].peer;
    if (slots_[i].index == 0) return nullptr;
  }
}

void IndexMap::insert(std::uint32_t index, Peer* peer) {
  if (index == 0) return;
  for (std::size_t i = home(index);; i = (i + 1) & mask_) {
    if (slots_[i].index == index || slots_[i].index == 0) {
      slots_[i] = {index, peer};
      return;
    }
  }
}

void IndexMap::erase(std::uint32_t index, const Peer* peer) {
  if (index == 0) return;
  const std::size_t mask = mask_;
  std::size_t hole = home(index);
  while (slots_[hole].index != index) {
    if (slots_[hole].index == 0) return;
    hole = (hole + 1) & mask;
  }
  if (slots_[hole].peer != peer) return;
  // Backward-shift deletion: later entries of the run move up so that every
  // lookup still finds them before an empty slot.
  for (std::size_t next = (hole + 1) & mask; slots_[next].index != 0; next = (next + 1) & mask) {
    const std::size_t wanted = home(slots_[next].index);
    // Whether next's home lies cyclically in (hole, next]: then it stays.
    const bool stays =
        hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
}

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
  after_engine_call(*table, *table->server);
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
    made.erase(instance);
    table.links_by_text.emplace(link->key_text, link.get());
    table.links_by_key.emplace(link->key, link.get());
    for (const AllowedPrefix& prefix : link->prefixes) table.routes.insert(prefix, position);
    after_engine_call(table, *link);
  }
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

void after_engine_call(PeerTable& table, Peer& peer) {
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
  if (deadline && (!peer.armed || *deadline < *peer.armed)) arm(table, peer, *deadline);
}

std::optional<TimePoint> next_timer_deadline(PeerTable& table) {
  while (!table.timers.empty() && stale(table.timers.front())) {
    std::pop_heap(table.timers.begin(), table.timers.end(), later);
    table.timers.pop_back();
  }
  if (table.timers.empty()) return std::nullopt;
  return table.timers.front().at;
}

Peer* take_due_timer(PeerTable& table, TimePoint now) {
  const auto next = next_timer_deadline(table);
  if (!next || *next > now) return nullptr;
  Peer* peer = table.timers.front().peer;
  std::pop_heap(table.timers.begin(), table.timers.end(), later);
  table.timers.pop_back();
  peer->armed.reset();
  return peer;
}

bool may_deliver(const Peer& peer, const engine::EngineResult& result) {
  if (peer.kind == PeerKind::Server) return true;
  if (result.kind != engine::ResultKind::DeliverV4) return false;
  const std::uint32_t source = ipv4_to_u32(std::span(result.source).first<4>());
  return peer.sources.holds(source);
}

}  // namespace ostrel
