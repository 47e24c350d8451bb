/*
 * Runs due engine timers under the peer table's lock and leaves their datagrams in the socket
 * batches for a later flush.
 */
#include "tunnel/timers.hpp"

#include <mutex>

namespace ostrel {

std::optional<LoopTime> next_timer(PeerTable& peers) {
  std::lock_guard guard(peers.lock);
  return next_timer_deadline(peers);
}

void run_due_timers(PeerTable& peers, SendPath& send, LoopTime now) {
  std::lock_guard guard(peers.lock);
  for (int run = 0; run < kTimerRunsPerWake; ++run) {
    Peer* peer = take_due_timer(peers, now);
    if (peer == nullptr) return;
    UdpSocket* socket = send.socket_of(*peer);
    if (socket == nullptr) continue;
    const std::span<std::uint8_t> room = send.room(*socket);
    const engine::EngineResult r = EngineCall(peers, *peer)->update_timers(room);
    if (r.kind != engine::ResultKind::Transmit || !peer->endpoint) continue;
    // kNoPacket marks a datagram with no TUN packet behind it, so a refusal has nothing to
    // reroute.
    socket->commit(place(r, room), *peer->endpoint, kNoPacket);
  }
}

}  // namespace ostrel
