// The data plane's timers: every peer whose engine timer deadline has come
// gets its update_timers call, and what it sends (handshake retries,
// keepalives) goes out on the peer's socket with the wake-up's other
// datagrams.
//
//   std::optional<LoopTime> at = next_timer(peers);   // how long the loop may sleep
//   run_due_timers(peers, send, LoopClock::now());     // at the end of a wake-up
#pragma once

#include <optional>

#include "tunnel/event_loop.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/send_path.hpp"

namespace ostrel {

// Timer runs per wake-up, so that many peers due at once cannot hold up the
// other work either; the rest follow at the next wake-up, at once.
inline constexpr int kTimerRunsPerWake = 256;

// The earliest armed deadline of any peer (takes the lock).
std::optional<LoopTime> next_timer(PeerTable& peers);

// Every peer whose deadline has come, up to kTimerRunsPerWake (takes the
// lock). A peer without a socket the loop serves is disarmed and sends
// nothing.
void run_due_timers(PeerTable& peers, SendPath& send, LoopTime now);

}  // namespace ostrel
