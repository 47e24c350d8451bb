// The protocol's constants, named as the protocol names them, and the few
// numbers this engine chooses for itself (kept apart, below).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/boot_clock.hpp"

namespace ostrel::engine {

using namespace std::chrono_literals;

// ---- Protocol constants -------------------------------------------------

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages =
    std::numeric_limits<std::uint64_t>::max() - (1ull << 13) - 1;

inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyTimeoutJitterMax = 333ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;

// Derived: an initiator rekeys on receive before the responder would refuse it.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Derived: data sent without any answer for this long starts a new handshake.
inline constexpr Duration kNewHandshakeAfterSilence = kKeepaliveTimeout + kRekeyTimeout;
// Derived: every key of a silent peer is wiped after this long.
inline constexpr Duration kZeroKeysAfter = kRejectAfterTime * 3;
// A cookie is used only while the responder can still have the secret it came from.
inline constexpr Duration kCookieUsableFor = kCookieRefreshTime - kRekeyTimeout;

inline constexpr unsigned kInitiationsPerSecond = 50;
inline constexpr Duration kMinInitiationInterval =
    std::chrono::duration_cast<Duration>(1s) / kInitiationsPerSecond;

// ---- Sizes ----------------------------------------------------------------

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kCookieSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kCookieNonceSize = 24;
inline constexpr std::size_t kDataHeaderSize = 16;  // type, reserved, receiver, counter
inline constexpr std::size_t kPaddingMultiple = 16;

// ---- Choices of this engine ---------------------------------------------

// Packets given before a session exists; the oldest is dropped past this.
inline constexpr std::size_t kMaxQueuedPackets = 128;
// Bits of the replay bitmap; the window itself is one word smaller.
inline constexpr std::size_t kReplayBitmapBits = 8192;
// Initiations attributed to this instance's peer within one second before the
// responder asks for a cookie instead of doing the handshake's work.
inline constexpr unsigned kInitiationsBeforeLoad = 8;
inline constexpr Duration kLoadWindow = 1s;

}  // namespace ostrel::engine
