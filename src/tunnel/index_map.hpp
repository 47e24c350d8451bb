// Receiver index to peer: the map by which a datagram's receiver index
// (data, responses, cookie replies) finds its peer in constant time.
//
//   IndexMap map;                       // room for every link the peer table can hold
//   map.insert(index, &peer);           // replaces an entry with the same index
//   Peer* peer = map.find(index);       // null: nobody's
//   map.erase(index, &peer);            // only when it is peer's
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace ostrel {

struct Peer;

// Open addressing with a fixed number of slots, so that sessions coming and
// going never allocate. The slots are zeroed by the kernel, page by page as
// they are first written: a table with a few sessions keeps a few pages, not
// room for every link's.
class IndexMap {
 public:
  IndexMap();  // room for four indices of every link the peer table can hold
  Peer* find(std::uint32_t index) const;
  void insert(std::uint32_t index, Peer* peer);       // replaces an entry with the same index
  void erase(std::uint32_t index, const Peer* peer);  // only when it is peer's

 private:
  struct Slot {
    std::uint32_t index;  // 0: empty (0 is never a session index)
    Peer* peer;
  };
  static_assert(std::is_trivial_v<Slot>);
  struct Free {
    void operator()(Slot* slots) const { std::free(slots); }
  };
  std::size_t home(std::uint32_t index) const { return index & mask_; }
  std::unique_ptr<Slot[], Free> slots_;
  std::size_t mask_;
};

}  // namespace ostrel
