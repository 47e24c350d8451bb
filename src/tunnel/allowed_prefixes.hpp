// A peer's allowed IPv4 prefixes and the trie that routes a destination to
// the first peer, in table order, whose prefixes hold it:
//
//   PrefixTrie routes;
//   routes.insert(AllowedPrefix{0x0A4D0000, 0xFFFF0000}, 0);   // 10.77.0.0/16 -> link 0
//   std::uint32_t position = routes.lookup(destination);        // kNone: no prefix holds it
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel {

// An IPv4 prefix ready for matching: address & mask == network. Both are
// numbers whose most significant byte is the first octet.
struct AllowedPrefix {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;

  bool holds(std::uint32_t address) const { return (address & mask) == network; }
};

// A binary trie of IPv4 prefixes, walked from the root (length 0) along the
// address's bits toward length 32: each prefix carries a value (a link's
// position), and a lookup gives the smallest value met on the way, that is
// among the prefixes that hold the address, which is the first match in
// table order. A lookup takes at most 33 steps, whatever the number of
// prefixes.
class PrefixTrie {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  void insert(const AllowedPrefix& prefix, std::uint32_t value);
  std::uint32_t lookup(std::uint32_t address) const;  // kNone: no prefix holds it

 private:
  struct Node {
    std::array<std::uint32_t, 2> child{0, 0};  // 0: none (the root is never a child)
    std::uint32_t value = kNone;
  };
  std::vector<Node> nodes_{Node{}};
};

}  // namespace ostrel
