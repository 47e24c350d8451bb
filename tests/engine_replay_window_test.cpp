#include "engine/replay_window.hpp"

#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

constexpr std::uint64_t W = ReplayWindow::kWindowSize;
constexpr std::uint64_t L = W + 1;  // counters a window can hold at once
constexpr std::uint64_t R = kRejectAfterMessages;

TEST(ReplayWindow, EdgeCasesInSequence) {
  static_assert(W >= 2048);
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // One window, fed in this order; each line depends on the ones before.
  const Step steps[] = {
      {0, true},                   // 1: the first counter
      {1, true},                   // 2
      {1, false},                  // 3: repeated
      {9, true},                   // 4: a gap
      {8, true},                   // 5: filling the gap backwards
      {7, true},                   // 6
      {7, false},                  // 7
      {L, true},                   // 8: a jump of a whole window
      {L - 1, true},               // 9
      {L - 1, false},              // 10
      {L - 2, true},               // 11
      {2, true},                   // 12: the oldest counter still inside
      {2, false},                  // 13
      {L + 16, true},              // 14: moves the window past 2 and 3
      {3, false},                  // 15: now too old
      {L + 16, false},             // 16
      {L * 4, true},               // 17: a jump of several windows clears the ring
      {L * 4 - (L - 1), true},     // 18: exactly the far edge
      {10, false},                 // 19
      {L * 4 - L, false},          // 20: just past the far edge
      {L * 4 - (L + 1), false},    // 21
      {L * 4 - (L - 2), true},     // 22
      {L * 4 + 1 - L, false},      // 23: the edge, already seen
      {0, false},                  // 24
      {R, false},                  // 25: REJECT_AFTER_MESSAGES is never valid
      {R - 1, true},               // 26: the last valid counter
      {R, false},                  // 27
      {R - 1, false},              // 28
      {R - 2, true},               // 29
      {R + 1, false},              // 30
      {R + 2, false},              // 31
      {R - 2, false},              // 32
      {R - 3, true},               // 33
      {0, false},                  // 34
      {~std::uint64_t(0), false},  // 35: the largest counter
  };
  ReplayWindow window;
  int line = 0;
  for (const Step& s : steps) {
    ++line;
    SCOPED_TRACE("case " + std::to_string(line));
    const bool checked = window.check(s.counter);
    EXPECT_EQ(window.accept(s.counter), s.accepted);
    EXPECT_EQ(checked, s.accepted) << "check() and accept() disagree";
  }
}

TEST(ReplayWindow, WholeWindowInAnyOrder) {
  struct Order {
    const char* name;
    bool reverse;
  };
  for (const Order order : {Order{"ascending", false}, Order{"descending", true}}) {
    SCOPED_TRACE(order.name);
    ReplayWindow window;
    ASSERT_TRUE(window.accept(W));  // the newest first: all of 0..W fit behind it
    for (std::uint64_t i = 0; i < W; ++i) {
      const std::uint64_t c = order.reverse ? W - 1 - i : i;
      ASSERT_TRUE(window.accept(c)) << c;
    }
    for (std::uint64_t c = 0; c <= W; ++c) ASSERT_FALSE(window.accept(c)) << c;
    ASSERT_TRUE(window.accept(W + 1));
    EXPECT_FALSE(window.check(0)) << "0 fell out of the window";
  }
}

TEST(ReplayWindow, SlidingAcrossWordsAndRingWraps) {
  ReplayWindow window;
  // Every other counter for several times the ring's size, then the holes.
  const std::uint64_t end = 4 * kReplayBitmapBits;
  for (std::uint64_t c = 0; c < end; c += 2) ASSERT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = end - 1; c + W >= end; c -= 2) ASSERT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = end - W - 2; c + W + 64 >= end; --c) ASSERT_FALSE(window.accept(c)) << c;
}

}  // namespace
}  // namespace ostrel::engine
