// mac1, mac2 and cookie replies: the handshake's defence against floods.
//
// Every handshake message ends in mac1 (keyed with the receiver's public key:
// proves the sender knows whom it talks to) and mac2 (keyed with a cookie the
// receiver handed out: proves the sender can receive at its address). A
// responder under load answers a message without a valid mac2 with a cookie
// reply instead of doing the handshake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/crypto.hpp"
#include "engine/messages.hpp"

namespace ostrel::engine {

using Cookie = std::array<std::uint8_t, kCookieSize>;

// The two keys every party derives from a static public key.
struct MacKeys {
  Hash mac1_key;    // HASH("mac1----" ‖ public)
  Hash cookie_key;  // HASH("cookie--" ‖ public)
};
MacKeys mac_keys_for(const PublicKey& public_key);

// What an initiator (or responder) remembers to put mac2 on its messages.
struct CookieJar {
  Cookie cookie{};
  std::optional<TimePoint> received;  // when the cookie came; none: no cookie
  Mac last_mac1_sent{};               // the associated data of the reply that may come
  bool reply_expected = false;        // a cookie reply is accepted once per message sent

  CookieJar() = default;
  CookieJar(const CookieJar&) = default;
  CookieJar& operator=(const CookieJar&) = default;
  ~CookieJar() { sodium_memzero(cookie.data(), cookie.size()); }
};

// Fills mac1 and mac2 of a whole handshake message about to go to the peer.
void add_macs(std::span<std::uint8_t> message, const MacKeys& peer_keys, CookieJar& jar,
              TimePoint now);

// Whether the message's mac1 is keyed with our own public key.
bool mac1_valid(std::span<const std::uint8_t> message, const MacKeys& own_keys);

// The responder's side: a random secret, replaced every COOKIE_REFRESH_TIME.
struct CookieMaker {
  Secret<32> secret;
  std::optional<TimePoint> made;

  // The cookie for a source address with the current secret.
  Cookie cookie_for(const SocketAddress& source, TimePoint now);
  bool mac2_valid(std::span<const std::uint8_t> message, const SocketAddress& source, TimePoint now);
  // A reply carrying the cookie for source to the sender of message.
  CookieReplyMessage make_reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                const MacKeys& own_keys, const SocketAddress& source, TimePoint now);
};

// Takes the cookie out of a reply to our last handshake message. False (and
// the jar unchanged) when it does not decrypt.
bool consume_cookie_reply(const CookieReplyMessage& reply, const MacKeys& peer_keys, CookieJar& jar,
                          TimePoint now);

}  // namespace ostrel::engine
