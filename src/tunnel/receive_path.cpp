#include "tunnel/receive_path.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/messages.hpp"
#include "tunnel/event_loop.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;

// Receives per recvmmsg call on sockets with UDP_GRO. Each may fill 64 KiB
// (a run of dozens of datagrams), so a few of them, taken again until the
// wake-up's batch is done, keep that memory small. Without GRO a receive
// holds one datagram and touches only its own bytes: a whole batch at once.
constexpr std::size_t kGroReceiveSlots = 4;

bool delivers(const EngineResult& r) {
  return r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6;
}

std::size_t put(const engine::CookieReplyMessage& reply, std::span<std::uint8_t> room) {
  std::memcpy(room.data(), &reply, sizeof reply);
  return sizeof reply;
}

}  // namespace

ReceivePath::ReceivePath(const TunDevice& tun, bool tun_coalescing, PeerTable& peers,
                         SendPath& send, const UdpSockets& sockets, BatchSizes sizes)
    : peers_(peers),
      send_(send),
      sizes_(sizes),
      receive_slots_(sockets.any_coalesces() ? kGroReceiveSlots : kBatchSize),
      datagrams_in_(receive_slots_, receive_slots_ * kReceiveRoom),
      tun_out_(kBatchSize, std::max(kBatchSize * sizes.datagram, kReceiveRoom + sizes.datagram)),
      tun_writer_(tun, tun_coalescing) {}

// Room to decrypt a datagram into: its packet is shorter than the datagram,
// and a handshake can release queued packets into it too.
std::span<std::uint8_t> ReceivePath::tun_room(std::size_t datagram) {
  const std::size_t need = std::max(datagram, sizes_.datagram);
  if (!tun_out_.fits(need)) write_tun_batch(tun_writer_, tun_out_);
  return tun_out_.room();
}

// receive_slots_ at a time, every datagram handled (several per receive
// when the socket coalesced a run).
void ReceivePath::step(UdpSocket& socket) {
  for (std::size_t receives = 0; receives < kBatchSize;) {
    const std::size_t n = receive_datagrams(socket.fd(), datagrams_in_);
    if (n == 0) return;
    {
      std::lock_guard guard(peers_.lock);
      Peer* sole = sole_peer(peers_, socket.fd());
      for (std::size_t i = 0; i < datagrams_in_.size(); ++i) {
        for (std::size_t k = 0; k < datagrams_in_.datagram_count(i); ++k) {
          datagram(socket, sole, datagrams_in_.datagram(i, k), datagrams_in_.address(i));
        }
      }
    }
    datagrams_in_.clear();
    receives += n;
    if (n < receive_slots_) return;  // the socket had no more
  }
}

// A handshake initiation first passes the gate (no Diffie-Hellman yet):
// false when it ends there, with a cookie reply (in `reply`) or without.
// proven: the gate checked its mac2 for the source (under load), so the
// instance need not ask for a cookie of its own.
bool ReceivePath::passes_gate(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                              std::optional<engine::CookieReplyMessage>& reply, bool& proven) {
  if (!engine::is_message(datagram, engine::MessageType::Initiation)) return true;
  const engine::GateVerdict verdict = peers_.gate.screen(datagram, source, LoopClock::now());
  if (verdict.kind == engine::GateVerdict::Reply) reply = verdict.reply;
  proven = verdict.source_proven;
  return verdict.kind == engine::GateVerdict::Pass;
}

void ReceivePath::datagram(UdpSocket& socket, Peer* sole, std::span<const std::uint8_t> datagram,
                           const SocketAddress& source) {
  std::optional<engine::CookieReplyMessage> cookie;
  bool proven = false;
  if (!passes_gate(datagram, source, cookie, proven)) {
    // A socket that is one peer's answers that peer alone.
    if (cookie && (sole == nullptr || source == *sole->endpoint))
      socket.commit(put(*cookie, send_.room(socket)), source, kNoPacket);
    return;
  }
  std::optional<engine::OpenedInitiation> opened;
  Peer* peer = sole != nullptr ? sole : link_for_datagram(peers_, datagram, opened);
  if (peer == nullptr) return;
  const std::span<std::uint8_t> room = tun_room(datagram.size());
  const SocketAddress* cookie_source = proven ? nullptr : &source;
  EngineResult r =
      opened
          ? EngineCall(peers_, *peer)->decapsulate_initiation(cookie_source, datagram, *opened, room)
          : EngineCall(peers_, *peer)->decapsulate(cookie_source, datagram, room);
  // Handshake answers first, then every packet queued behind the handshake.
  const SocketAddress& answer_to = peer->roams ? source : *peer->endpoint;
  while (r.kind == ResultKind::Transmit) {
    const std::span<std::uint8_t> send_room = send_.room(socket);
    socket.commit(place(r, send_room), answer_to, kNoPacket);
    r = EngineCall(peers_, *peer)->decapsulate(nullptr, {}, room);
  }
  if (delivers(r) && may_deliver(*peer, r)) {
    tun_out_.commit(place(r, room));
    peer->traffic->rx.fetch_add(datagram.size());
    if (peer->roams && peer->endpoint != source) peer->endpoint = source;
  }
}

}  // namespace ostrel
