// Peers by their armed timer deadline, earliest first: what tells the loop
// how long it may sleep and which peers' engine timers are due.
//
//   TimerQueue<Peer> queue;
//   queue.reserve(entries);
//   queue.arm(peer, deadline, each_peer);       // when the deadline moved earlier
//   std::optional<TimePoint> next = queue.next();
//   while (Peer* due = queue.take_due(now)) ...;  // disarmed when taken
//
// A binary heap of (deadline, peer) with room for every peer several times
// over. Each item keeps its own armed deadline (`armed`); an entry that no
// longer matches it is stale and skipped. When the heap is full it is
// rebuilt from the items' armed deadlines (each_peer calls its argument on
// every item), so arming never allocates.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "engine/boot_clock.hpp"

namespace ostrel {

template <class Item>
class TimerQueue {
 public:
  using TimePoint = engine::TimePoint;

  void reserve(std::size_t entries) { entries_.reserve(entries); }

  template <class EachItem>
  void arm(Item& item, TimePoint at, EachItem&& each_item) {
    item.armed = at;
    if (entries_.size() == entries_.capacity()) rebuild(each_item);
    entries_.push_back({at, &item});
    std::push_heap(entries_.begin(), entries_.end(), later);
  }

  // The earliest armed deadline; none when no item has one.
  std::optional<TimePoint> next() {
    while (!entries_.empty() && stale(entries_.front())) {
      std::pop_heap(entries_.begin(), entries_.end(), later);
      entries_.pop_back();
    }
    if (entries_.empty()) return std::nullopt;
    return entries_.front().at;
  }

  // An item whose armed deadline has come (and is now disarmed), or null.
  Item* take_due(TimePoint now) {
    const auto at = next();
    if (!at || *at > now) return nullptr;
    Item* item = entries_.front().item;
    std::pop_heap(entries_.begin(), entries_.end(), later);
    entries_.pop_back();
    item->armed.reset();
    return item;
  }

 private:
  struct Entry {
    TimePoint at;
    Item* item;
  };
  static bool later(const Entry& a, const Entry& b) { return a.at > b.at; }
  // An entry whose item has since been armed for another time (or disarmed).
  static bool stale(const Entry& entry) { return entry.item->armed != entry.at; }

  template <class EachItem>
  void rebuild(EachItem& each_item) {
    entries_.clear();
    each_item([this](Item& item) {
      if (item.armed) entries_.push_back({*item.armed, &item});
    });
    std::make_heap(entries_.begin(), entries_.end(), later);
  }

  std::vector<Entry> entries_;
};

}  // namespace ostrel
