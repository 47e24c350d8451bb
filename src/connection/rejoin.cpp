/*
 * Pure time arithmetic: whether a silent server's session is given up, and how long to wait after
 * failed joins.
 */
#include "connection/rejoin.hpp"

#include <algorithm>

namespace ostrel {

bool session_lost(const engine::Instance& server, engine::TimePoint now) {
  const auto wanted = server.handshake_wanted_since();
  if (!wanted) return false;
  const auto unanswered = server.unanswered_since();
  // Data unanswered since 0 s and a handshake wanted since 15 s give a loss at 25 s, when both
  // limits are met.
  const engine::TimePoint silent_since = unanswered ? std::min(*unanswered, *wanted) : *wanted;
  return now - *wanted >= kRejoinAfterAttempts && now - silent_since >= kRejoinAfterSilence;
}

std::chrono::milliseconds rejoin_delay(int failed, double unit) {
  using std::chrono::milliseconds;
  const int doublings = std::clamp(failed - 1, 0, 6);  // 2^6 s is past the most
  const milliseconds base =
      std::min<milliseconds>(kRejoinDelayFirst * (1 << doublings), kRejoinDelayMost);
  const double factor = 0.8 + 0.4 * std::clamp(unit, 0.0, 1.0);
  const auto jittered =
      milliseconds(static_cast<long long>(static_cast<double>(base.count()) * factor));
  // The factor can lift 60 s to 72 s, so the cap applies again.
  return std::min<milliseconds>(jittered, kRejoinDelayMost);
}

}  // namespace ostrel
