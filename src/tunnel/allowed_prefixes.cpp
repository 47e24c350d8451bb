/*
 * Stores the trie in one vector with the root at element 0; insert adds one level per mask bit,
 * and lookup follows the address until a child is absent.
 */
#include "tunnel/allowed_prefixes.hpp"

#include <algorithm>
#include <bit>

namespace ostrel {

void PrefixTrie::insert(const AllowedPrefix& prefix, std::uint32_t value) {
  // The count is the depth only for a contiguous mask: 0xFFFF0000 gives 16.
  const int length = std::popcount(prefix.mask);
  std::uint32_t node = 0;
  for (int depth = 0; depth < length; ++depth) {
    const unsigned bit = (prefix.network >> (31 - depth)) & 1u;
    if (nodes_[node].child[bit] == 0) {
      nodes_[node].child[bit] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
    }
    node = nodes_[node].child[bit];
  }
  nodes_[node].value = std::min(nodes_[node].value, value);
}

std::uint32_t PrefixTrie::lookup(std::uint32_t address) const {
  std::uint32_t best = nodes_[0].value;
  std::uint32_t node = 0;
  for (int depth = 0; depth < 32; ++depth) {
    node = nodes_[node].child[(address >> (31 - depth)) & 1u];
    if (node == 0) break;
    best = std::min(best, nodes_[node].value);
  }
  return best;
}

}  // namespace ostrel
