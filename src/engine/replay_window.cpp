/*
 * Implements the two steps of the replay window: a test that changes nothing, and a recording step
 * that repeats the test before it marks the counter.
 */
#include "engine/replay_window.hpp"

#include <algorithm>

namespace ostrel::engine {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  const std::uint64_t position = counter + 1;
  if (position > top_) return true;
  if (position + kWindowSize < top_) return false;  // older than the window
  return !is_set(position);
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  const std::uint64_t position = counter + 1;
  if (position > top_) {
    // Clear the words the window moves over (at most the whole ring).
    const std::uint64_t current_word = top_ / kWordBits;
    const std::uint64_t new_word = position / kWordBits;
    const std::uint64_t to_clear = std::min<std::uint64_t>(new_word - current_word, kWords);
    // Words between the old and new top still hold bits from an earlier lap of the ring. Going
    // from position 60 to 200 clears words 1, 2 and 3 and keeps word 0.
    for (std::uint64_t i = 1; i <= to_clear; ++i) bitmap_[(current_word + i) & (kWords - 1)] = 0;
    top_ = position;
  }
  bitmap_[(position / kWordBits) & (kWords - 1)] |= std::uint64_t(1) << (position % kWordBits);
  return true;
}

}  // namespace ostrel::engine
