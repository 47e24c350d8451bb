// Test-only access to an engine instance; only tests (and benchmarks) include
// it. The data plane never needs it.
//
//   const InstanceSnapshot before = snapshot_of(peer);
//   peer.decapsulate(nullptr, someone_elses_datagram, out);
//   EXPECT_EQ(snapshot_of(peer), before);        // nothing changed
//   set_send_counter(peer, (1ull << 60) - 2);    // near the message limits
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/constants.hpp"
#include "engine/engine.hpp"
#include "engine/timers.hpp"

namespace ostrel::engine {

// Everything in an instance that a received datagram could change, so a test
// can show that a datagram meant for another instance changed nothing.
struct InstanceSnapshot {
  std::array<std::uint32_t, 3> session_indices{};  // previous, current, next (0: none)
  std::array<std::uint64_t, 3> send_counters{};
  std::array<std::uint64_t, 3> replay_fingerprints{};
  std::uint32_t pending_initiation_index = 0;  // 0: none
  std::array<std::uint8_t, 12> last_timestamp{};
  TimePoint last_initiation_consumed{};
  TimePoint load_window_start{};
  unsigned load_count = 0;
  TimePoint cookie_secret_made{};
  TimePoint cookie_received{};
  bool cookie_reply_expected = false;
  std::uint32_t last_handshake_index = 0;  // the index a cookie reply must name
  Timers timers;                           // every deadline and flag the timers keep
  // When each timer rule is due, in the rules' order (none: not due until a
  // packet is sent or received), at the instance's clock's now.
  std::vector<std::optional<TimePoint>> rules_due;
  std::size_t queued = 0;

  bool operator==(const InstanceSnapshot&) const = default;
};

InstanceSnapshot snapshot_of(const Instance& instance);

// The counter the current session sends with next (reaching the message
// limits takes too long otherwise). No effect without a session.
void set_send_counter(Instance& instance, std::uint64_t counter);

}  // namespace ostrel::engine
