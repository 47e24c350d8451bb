// The receive counter's sliding window (RFC 6479): a ring of 64-bit words in
// which bit n says whether counter n has been seen. Moving the window forward
// clears whole words instead of shifting the bitmap.
//
//   if (!window.check(counter)) drop();    // cheap, before decrypting
//   ... authenticate ...
//   if (!window.accept(counter)) drop();   // records it
#pragma once

#include <array>
#include <cstdint>

#include "engine/constants.hpp"

namespace ostrel::engine {

class ReplayWindow {
 public:
  static constexpr std::size_t kWordBits = 64;
  static constexpr std::size_t kWords = kReplayBitmapBits / kWordBits;
  // One word of the ring is always the partly filled current word.
  static constexpr std::uint64_t kWindowSize = kReplayBitmapBits - kWordBits;
  static_assert((kWords & (kWords - 1)) == 0, "the ring is indexed with a mask");

  // Whether counter would be accepted now; changes nothing.
  bool check(std::uint64_t counter) const;
  // Accepts counter if check() allows it and records it as seen.
  bool accept(std::uint64_t counter);

  // A digest of the whole window, for tests that compare states.
  std::uint64_t fingerprint() const {
    std::uint64_t h = top_ * 0x9e3779b97f4a7c15ull;
    for (const std::uint64_t w : bitmap_) h = (h ^ w) * 0x100000001b3ull;
    return h;
  }

 private:
  bool is_set(std::uint64_t position) const {
    return (bitmap_[(position / kWordBits) & (kWords - 1)] >> (position % kWordBits)) & 1;
  }

  // One more than the highest counter accepted; 0 before the first. Positions
  // in the bitmap are counters plus one, so counter 0 is an ordinary bit.
  std::uint64_t top_ = 0;
  std::array<std::uint64_t, kWords> bitmap_{};
};

}  // namespace ostrel::engine
