#include "tunnel/index_map.hpp"

#include <bit>
#include <new>

#include "tunnel/peer_table.hpp"

namespace ostrel {
namespace {

// Four receiver indices per link (pending initiation and three sessions), at
// most half the slots in use.
constexpr std::size_t kIndexSlots = std::bit_ceil(kMaxLinks * 4 * 2);

}  // namespace

// calloc: memory this large comes fresh from the kernel, already zero, and
// costs nothing until written. Without it the table cannot be made at all.
IndexMap::IndexMap()
    : slots_(static_cast<Slot*>(std::calloc(kIndexSlots, sizeof(Slot)))), mask_(kIndexSlots - 1) {
  if (!slots_) throw std::bad_alloc();
}

Peer* IndexMap::find(std::uint32_t index) const {
  if (index == 0) return nullptr;
  for (std::size_t i = home(index);; i = (i + 1) & mask_) {
    if (slots_[i].index == index) return slots_[i].peer;
    if (slots_[i].index == 0) return nullptr;
  }
}

void IndexMap::insert(std::uint32_t index, Peer* peer) {
  if (index == 0) return;
  for (std::size_t i = home(index);; i = (i + 1) & mask_) {
    if (slots_[i].index == index || slots_[i].index == 0) {
      slots_[i] = {index, peer};
      return;
    }
  }
}

void IndexMap::erase(std::uint32_t index, const Peer* peer) {
  if (index == 0) return;
  const std::size_t mask = mask_;
  std::size_t hole = home(index);
  while (slots_[hole].index != index) {
    if (slots_[hole].index == 0) return;
    hole = (hole + 1) & mask;
  }
  if (slots_[hole].peer != peer) return;
  // Backward-shift deletion: later entries of the run move up so that every
  // lookup still finds them before an empty slot.
  for (std::size_t next = (hole + 1) & mask; slots_[next].index != 0; next = (next + 1) & mask) {
    const std::size_t wanted = home(slots_[next].index);
    // Whether next's home lies cyclically in (hole, next]: then it stays.
    const bool stays =
        hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
}

}  // namespace ostrel
