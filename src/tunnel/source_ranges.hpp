// The inner source addresses a link may send from, as sorted, disjoint
// address ranges made once from its prefixes: checking a delivered packet's
// source is a binary search, whatever the number of prefixes.
//
//   SourceRanges sources(link_prefixes);
//   if (!sources.holds(source_address)) drop();
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ostrel {

struct AllowedPrefix;

class SourceRanges {
 public:
  SourceRanges() = default;
  explicit SourceRanges(std::span<const AllowedPrefix> prefixes);
  bool holds(std::uint32_t address) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // first, last; ascending
};

}  // namespace ostrel
