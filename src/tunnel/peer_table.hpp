// Every WireGuard peer of one connection: the server and the mesh links, each
// with its engine instance, endpoint, allowed prefixes and the socket it
// sends on, and the indexes by which the data plane finds a peer in constant
// time (or, for routing, in at most 33 trie steps) whatever the number of
// links. The indexes are parts of their own: the allowed prefixes' trie
// (tunnel/allowed_prefixes), the receiver index map (tunnel/index_map) and
// the timer queue (tunnel/timer_queue).
//
//   auto peers = *make_peer_table(private_key, std::move(server_instance), endpoint, link_config);
//   update_links(*peers, updates);                  // the mesh refresh thread
//   std::lock_guard guard(peers->lock);             // the data plane, around each step
//   Peer* link = route_ipv4(*peers, destination);   // first match in table order
//   Peer* peer = link_by_index(*peers, receiver);   // data, responses, cookie replies
//   Peer* peer = link_by_key(*peers, opened->sender);   // initiations
//   r = EngineCall(*peers, *peer)->encapsulate(...);    // index map and timers kept in step
//   while (Peer* due = take_due_timer(*peers, now)) EngineCall(*peers, *due)->update_timers(...);
//
// A peer's instance changes only through EngineCall (Peer::instance is a
// read-only view), so no engine call can leave the indexes behind. Which
// socket each peer sends on is set by the pump for its run (run_pump).
//
// Locking: `lock` guards everything in the table, every peer's instance and
// endpoint included. The data plane holds it around each of its steps; the
// refresh thread takes it to look links up and to insert them, never while
// it builds engine instances. Links are only ever added, so a Peer* stays
// valid for the table's life.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/engine.hpp"
#include "engine/handshake_gate.hpp"
#include "engine/initiation.hpp"
#include "tunnel/allowed_prefixes.hpp"
#include "tunnel/index_map.hpp"
#include "tunnel/source_ranges.hpp"
#include "tunnel/timer_queue.hpp"

namespace ostrel {

// The most links a table holds. Peers listed beyond it get no link (at any
// refresh, as links are never removed): their traffic keeps going through
// the server, as for any peer without a direct path. It bounds the memory and
// the handshake work a peer list can cause.
inline constexpr std::size_t kMaxLinks = 1024;

enum class PeerKind { Server, Link };

// WireGuard datagram bytes (headers and tag included) of one peer.
struct TunnelStats {
  // Datagrams made from TUN packets, counted when the send is attempted.
  // Handshake, timer and released queued datagrams are not counted.
  std::atomic<std::uint64_t> tx{0};
  // Received datagrams whose decryption gave a packet for the TUN interface.
  std::atomic<std::uint64_t> rx{0};
};

struct Peer {
  Peer(PeerKind kind, engine::Instance instance, std::optional<SocketAddress> endpoint,
       std::vector<AllowedPrefix> prefixes, PublicKey key, std::string key_text)
      : engine_(std::move(instance)),
        kind(kind),
        endpoint(endpoint),
        prefixes(std::move(prefixes)),
        sources(this->prefixes),
        key(key),
        key_text(std::move(key_text)),
        roams(kind == PeerKind::Link) {}

 private:
  friend class EngineCall;
  engine::Instance engine_;

 public:
  PeerKind kind;
  // The peer's engine instance, to read; calls that change it go through
  // EngineCall.
  const engine::Instance& instance = engine_;
  // The server: fixed. A link: from the peer list, later lists, and the
  // source of authenticated traffic that delivered a packet; none: unknown.
  std::optional<SocketAddress> endpoint;
  // A link's IPv4 destinations, and the inner sources it may send from; fixed.
  std::vector<AllowedPrefix> prefixes;
  SourceRanges sources;  // the same prefixes, for the source check
  PublicKey key{};
  std::string key_text;  // a link's key as the server listed it
  // Whether authenticated traffic from elsewhere moves the endpoint, and
  // answers go where a datagram came from (a link); otherwise the endpoint
  // is fixed and the peer is answered there alone (the server).
  bool roams;
  // The descriptor of the socket the peer sends on; -1: none (a link with
  // none carries nothing directly).
  int socket = -1;
  // A link's datagram bytes, counted as the server's are (sent when made
  // from a TUN packet, received when they delivered one), and where the
  // data plane counts this peer's: its own, or the connection's for the
  // server.
  TunnelStats own_traffic;
  TunnelStats* traffic = &own_traffic;

  // The table's own bookkeeping.
  std::array<std::uint32_t, 4> indices{};  // in the index map
  std::optional<engine::TimePoint> armed;  // in the timer queue
};

struct KeyHash {
  std::size_t operator()(const PublicKey& key) const;
};

struct PeerTable {
  std::mutex lock;
  SecretKey private_key;
  engine::InstanceConfig link_config;  // every link's instance is made with it
  engine::InitiationOpener opener;
  // Every initiation, at either socket, passes it before any Diffie-Hellman.
  engine::HandshakeGate gate;
  int link_socket = -1;  // the socket every link sends on
  std::unique_ptr<Peer> server;
  std::vector<std::unique_ptr<Peer>> links;  // table order: the order first added
  std::unordered_map<std::string, Peer*> links_by_text;
  std::unordered_map<PublicKey, Peer*, KeyHash> links_by_key;
  IndexMap links_by_index;
  PrefixTrie routes;
  TimerQueue<Peer> timers;
};

// A table with the server alone. private_key and link_config make the links.
Result<std::shared_ptr<PeerTable>> make_peer_table(const SecretKey& private_key,
                                                   engine::Instance server,
                                                   SocketAddress server_endpoint,
                                                   const engine::InstanceConfig& link_config);

// One listed mesh peer, as the table takes it.
struct LinkUpdate {
  std::string key_text;          // the identity later lists are matched by
  std::optional<PublicKey> key;  // none: the text does not decode (never added)
  std::optional<SocketAddress> endpoint;
  std::vector<AllowedPrefix> prefixes;
};

// In list order: a known key text takes the listed endpoint (when there is
// one) and nothing else; a new one becomes a link at the end of the table,
// unless its key does not decode, makes no instance, or the table is full.
// Instances are made without holding the lock.
void update_links(PeerTable& table, std::span<const LinkUpdate> updates);

// Which socket the server sends on, and every link, present and future
// (takes the lock). -1: none. run_pump sets them for its run.
void use_sockets(PeerTable& table, int server_socket, int link_socket);

// The one peer that uses the socket, when it is the peer's alone with a
// fixed endpoint (every datagram on it is that peer's, whatever it says);
// null when datagrams on it name their peer.
Peer* sole_peer(const PeerTable& table, int socket);

// Whether a link with this key text exists (takes the lock).
bool has_link(PeerTable& table, const std::string& key_text);

// The link of the first prefix, in table order, that holds the destination.
Peer* route_ipv4(const PeerTable& table, std::uint32_t destination);
Peer* link_by_index(const PeerTable& table, std::uint32_t receiver_index);
Peer* link_by_key(const PeerTable& table, const PublicKey& key);

// The link a datagram from the mesh socket is for: by receiver index for
// data, responses and cookie replies; for an initiation by its sender's key,
// which opening it (mac1 once, one DH) puts in opened. Null: nobody's.
Peer* link_for_datagram(const PeerTable& table, std::span<const std::uint8_t> datagram,
                        std::optional<engine::OpenedInitiation>& opened);

// The one way to make an engine call that can change a peer's instance
// (the caller holds the table's lock):
//
//   const EngineResult r = EngineCall(table, peer)->encapsulate(packet, out);
//
// When the call object goes (at the end of the statement, for a temporary),
// the peer's receiver indices are put into the index map and its next timer
// deadline into the timer queue.
class EngineCall {
 public:
  EngineCall(PeerTable& table, Peer& peer) : table_(table), peer_(peer) {}
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
  ~EngineCall();

  engine::Instance* operator->() const { return &peer_.engine_; }

 private:
  PeerTable& table_;
  Peer& peer_;
};

// The earliest armed timer deadline; none when no peer has one.
std::optional<engine::TimePoint> next_timer_deadline(PeerTable& table);
// A peer whose armed deadline has come (and is now disarmed), or null.
Peer* take_due_timer(PeerTable& table, engine::TimePoint now);

// Cryptokey routing on receive: whether a packet the peer's instance
// decrypted may be delivered. The server's always; a link's only when it is
// IPv4 from a source inside the link's prefixes.
bool may_deliver(const Peer& peer, const engine::EngineResult& result);

}  // namespace ostrel
