// Packets given before a session exists, oldest first. The slots keep their
// memory, so once warmed up queueing allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/constants.hpp"

namespace ostrel::engine {

class PacketQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // When full, the oldest packet makes room: newer traffic matters more.
  void push(std::span<const std::uint8_t> packet) {
    if (count_ == kMaxQueuedPackets) pop();
    slots_[(head_ + count_) % kMaxQueuedPackets].assign(packet.begin(), packet.end());
    ++count_;
  }
  std::span<const std::uint8_t> front() const { return slots_[head_]; }
  void pop() {
    head_ = (head_ + 1) % kMaxQueuedPackets;
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::array<std::vector<std::uint8_t>, kMaxQueuedPackets> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace ostrel::engine
