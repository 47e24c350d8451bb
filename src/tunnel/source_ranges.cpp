/*
 * Turns prefixes into sorted, disjoint ranges once, so that a lookup need only test one candidate
 * range.
 */
#include "tunnel/source_ranges.hpp"

#include <algorithm>

#include "tunnel/peer_table.hpp"

namespace ostrel {

SourceRanges::SourceRanges(std::span<const AllowedPrefix> prefixes) {
  ranges_.reserve(prefixes.size());
  for (const AllowedPrefix& prefix : prefixes)
    ranges_.emplace_back(prefix.network, prefix.network | ~prefix.mask);
  std::sort(ranges_.begin(), ranges_.end());
  // Merge overlapping and adjacent ranges.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    // Testing for UINT32_MAX first keeps the + 1 from wrapping to 0.
    if (kept > 0 && (ranges_[kept - 1].second == UINT32_MAX ||
                     ranges_[i].first <= ranges_[kept - 1].second + 1)) {
      // The maximum matters when the later range lies inside the kept one.
      ranges_[kept - 1].second = std::max(ranges_[kept - 1].second, ranges_[i].second);
    } else {
      ranges_[kept++] = ranges_[i];
    }
  }
  ranges_.resize(kept);
  ranges_.shrink_to_fit();
}

bool SourceRanges::holds(std::uint32_t address) const {
  // The last range starting at or before the address.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](std::uint32_t a, const auto& range) { return a < range.first; });
  // begin() means no range starts low enough, or there are none.
  return after != ranges_.begin() && address <= std::prev(after)->second;
}

}  // namespace ostrel
