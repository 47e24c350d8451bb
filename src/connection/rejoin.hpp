// Staying joined: when the server's session is lost, the connection joins
// again with a fresh key pair, and its guards take the reply's differences
// over (FollowsChanges in connection/guards.hpp). When to join again and how
// long to wait between attempts live here; Connection::run
// (connection/connection.cpp) drives them.
//
//   if (session_lost(server_instance, engine::boot_now())) { ... join_server(...) ... }
//   auto wait = rejoin_delay(failed_attempts, random_unit);   // 1 s, 2 s, 4 s, ... 60 s, jittered
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/constants.hpp"
#include "engine/engine.hpp"

namespace ostrel {

// When the server counts as having forgotten us: it has been silent to our
// traffic for 25 s and a handshake has been wanted in vain for at least two
// initiations (each given REKEY_TIMEOUT, 5 s). Unanswered data asks for a
// handshake after KEEPALIVE_TIMEOUT + REKEY_TIMEOUT (15 s), and a server
// that still knows our key answers data with a keepalive within
// KEEPALIVE_TIMEOUT and an initiation within a round trip; so 25 s of
// silence ending in two lost initiations means it forgot us (or its key
// changed) far more often than a lossy path does, and traffic is back within
// about half a minute of the loss. A handshake wanted with no data left
// unanswered (a rekey) waits the whole 25 s from its first initiation. Both
// are well inside REKEY_ATTEMPT_TIME (90 s), after which the engine would
// give up and drop the queued packets.
inline constexpr engine::Duration kRejoinAfterSilence =
    engine::kNewHandshakeAfterSilence + 2 * engine::kRekeyTimeout;
inline constexpr engine::Duration kRejoinAfterAttempts = 2 * engine::kRekeyTimeout;

// Whether the server's session counts as lost at `now` (the instance's clock).
bool session_lost(const engine::Instance& server, engine::TimePoint now);

// The wait after `failed` failed joins in a row (1: the first failed):
// 1 s, 2 s, 4 s, ... up to 60 s, each varied by up to a fifth either way
// (unit: a random number in [0, 1)), never above 60 s.
std::chrono::milliseconds rejoin_delay(int failed, double unit);
inline constexpr std::chrono::seconds kRejoinDelayFirst{1};
inline constexpr std::chrono::seconds kRejoinDelayMost{60};

}  // namespace ostrel
