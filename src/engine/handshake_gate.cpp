/*
 * Decides how much work an initiation may cause: screen checks mac1, counts the message in a
 * one-second window and, under load, asks for mac2 and a token. Two SourceLimiters keep separate
 * budgets, so cookie replies do not use up the tokens of proven senders. The time passed in must
 * not run backwards, because windows and tokens are worked out from differences.
 */
#include "engine/handshake_gate.hpp"

#include <cstring>

#include "engine/crypto.hpp"
#include "engine/noise.hpp"

namespace ostrel::engine {
namespace {

// Tokens are kept as time: at 20 a second one costs 50 ms, and a full bucket holds 250 ms. A new
// source is left with 200 ms, so four more pass at that instant and the next is refused.
constexpr Duration kTokenCost =
    std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / kSourceRate;
constexpr Duration kMaxTokens = kTokenCost * kSourceBurst;
// Longer than the 250 ms an empty bucket needs to fill, so forgetting an idle one loses nothing.
constexpr Duration kIdle = std::chrono::seconds(1);

}  // namespace

std::size_t SourceLimiter::AddressHash::operator()(const Address& a) const {
  std::uint64_t low, high;
  std::memcpy(&low, a.data(), 8);
  std::memcpy(&high, a.data() + 8, 8);
  return static_cast<std::size_t>((low * 0x9E3779B97F4A7C15ull) ^ (high + (low >> 29)));
}

void SourceLimiter::forget_idle(TimePoint now) {
  if (swept_ && now - *swept_ < kIdle) return;
  swept_ = now;
  std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.last >= kIdle; });
}

bool SourceLimiter::allow(const SocketAddress& source, TimePoint now) {
  forget_idle(now);
  Address address{};
  if (source.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&source.storage);
    address[10] = address[11] = 0xFF;  // as an IPv4-mapped IPv6 address
    std::memcpy(address.data() + 12, &in->sin_addr, 4);
  } else if (source.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&source.storage);
    std::memcpy(address.data(), &in6->sin6_addr, 16);
  }
  const auto found = buckets_.find(address);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxLimitedSources) return false;
    buckets_.emplace(address, Bucket{now, kMaxTokens - kTokenCost});
    return true;
  }
  Bucket& bucket = found->second;
  bucket.tokens = std::min(kMaxTokens, bucket.tokens + (now - bucket.last));
  // Moved on even when the call is refused, since the elapsed time is already in tokens.
  bucket.last = now;
  if (bucket.tokens < kTokenCost) return false;
  bucket.tokens -= kTokenCost;
  return true;
}

ostrel::Result<HandshakeGate> HandshakeGate::create(const SecretKey& static_private) {
  if (auto ready = prepare_crypto(); !ready)
    return fail("create WireGuard instance: " + ready.error());
  StaticIdentity own;
  make_own_identity(own, Key(static_private.bytes));
  HandshakeGate gate;
  gate.own_keys_ = own.own_keys;
  return gate;
}

bool HandshakeGate::under_load(TimePoint now) const {
  // loaded_at_ outlasts the window's reset to 0, so load holds until a second after the last
  // initiation above the threshold.
  return window_count_ > kGateLoadThreshold || (loaded_at_ && now - *loaded_at_ < kLoadWindow);
}

GateVerdict HandshakeGate::screen(std::span<const std::uint8_t> datagram,
                                  const SocketAddress& source, TimePoint now) {
  GateVerdict verdict;
  // Checked before counting, so messages without our mac1 cannot bring on load.
  if (!mac1_valid(datagram, own_keys_)) return verdict;
  if (now - window_start_ >= kLoadWindow) {
    window_start_ = now;
    window_count_ = 0;
  }
  ++window_count_;
  if (window_count_ > kGateLoadThreshold) loaded_at_ = now;
  if (under_load(now)) {
    if (!cookies_.mac2_valid(datagram, source, now)) {
      if (!replying_.allow(source, now)) return verdict;
      // The initiation's sender index, at offset 4, becomes the receiver of the reply.
      const std::uint32_t sender = load_le32(datagram.data() + 4);
      verdict.kind = GateVerdict::Reply;
      verdict.reply = cookies_.make_reply(datagram, sender, own_keys_, source, now);
      return verdict;
    }
    // Proven to receive at its address, and still held to a rate.
    if (!passing_.allow(source, now)) return verdict;
    verdict.source_proven = true;
  }
  verdict.kind = GateVerdict::Pass;
  return verdict;
}

}  // namespace ostrel::engine
