// The timers of one peer, kept as deadlines. What happens when one comes is
// the timer rules' (TimerRules in instance.cpp: one list that update_timers,
// next_timer_deadline and the test snapshot all walk).
//
// The send and receive paths only report what happened through the hooks
// below; they never act on a timer themselves.
#pragma once

#include <optional>

#include "engine/constants.hpp"
#include "engine/crypto.hpp"

namespace ostrel::engine {

struct Timers {
  Duration persistent_interval{};  // zero: no persistent keepalive

  std::optional<TimePoint> zero_keys_at;
  std::optional<TimePoint> retransmit_at;
  std::optional<TimePoint> attempts_started;
  std::optional<TimePoint> new_handshake_at;
  std::optional<TimePoint> keepalive_at;
  std::optional<TimePoint> persistent_keepalive_at;
  std::optional<TimePoint> last_initiation_sent;
  // The first initiation since the last completed handshake: unlike
  // attempts_started, a new series (traffic asking again) does not move it,
  // so it says how long a handshake has been wanted in vain.
  std::optional<TimePoint> wanted_since;
  // The first data packet sent since anything authenticated came back: how
  // long the peer has been silent to our traffic.
  std::optional<TimePoint> unanswered_since;
  bool rekey_wanted = false;
  bool sent_last_minute_handshake = false;

  bool operator==(const Timers&) const = default;

  static Duration jitter() {
    return std::chrono::milliseconds(random_below(
        std::uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRekeyTimeoutJitterMax).count()) +
        1));
  }

  // Call after an initiation was created; is_retry when the retransmit timer sent it.
  void handshake_initiated(TimePoint now, bool is_retry) {
    last_initiation_sent = now;
    retransmit_at = now + kRekeyTimeout + jitter();
    if (!is_retry || !attempts_started) attempts_started = now;
    if (!wanted_since) wanted_since = now;
  }
  // Call when a session of ours is confirmed (response consumed, or first data on a new one).
  void handshake_complete() {
    retransmit_at.reset();
    attempts_started.reset();
    wanted_since.reset();
    rekey_wanted = false;
    sent_last_minute_handshake = false;
  }
  void session_derived(TimePoint now) { zero_keys_at = now + kZeroKeysAfter; }
  // Call after any authenticated packet (handshake, data, keepalive) was created for sending.
  void any_authenticated_sent() { keepalive_at.reset(); }
  // Call after any authenticated packet was received.
  void any_authenticated_received() {
    new_handshake_at.reset();
    unanswered_since.reset();
  }
  // Call after any authenticated packet went either way.
  void traversal(TimePoint now) {
    if (persistent_interval > Duration::zero()) persistent_keepalive_at = now + persistent_interval;
  }
  // Call after a data packet (not a keepalive) was created for sending.
  void data_sent(TimePoint now) {
    if (!new_handshake_at) new_handshake_at = now + kNewHandshakeAfterSilence + jitter();
    if (!unanswered_since) unanswered_since = now;
  }
  // Call after a data packet (not a keepalive) was received.
  void data_received(TimePoint now) {
    if (!keepalive_at) keepalive_at = now + kKeepaliveTimeout;
  }
  // Call when the retransmissions are abandoned.
  void gave_up(TimePoint now) {
    retransmit_at.reset();
    attempts_started.reset();
    wanted_since.reset();
    keepalive_at.reset();
    rekey_wanted = false;
    if (!zero_keys_at) zero_keys_at = now + kZeroKeysAfter;
  }
};

}  // namespace ostrel::engine
