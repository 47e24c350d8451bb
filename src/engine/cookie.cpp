/*
 * Stamps handshake messages with their two trailing MACs, checks them, and makes and opens the
 * cookie replies that link the two sides. A sender's add_macs leaves its mac1 in the CookieJar;
 * the receiver's make_reply seals a cookie against that mac1, and consume_cookie_reply opens it
 * and stores the cookie for the next add_macs. CookieMaker keeps no state per source: it derives
 * each cookie again from one changing secret and the source address.
 */
#include "engine/cookie.hpp"

#include <cstring>

namespace ostrel::engine {
namespace {

// The message must hold at least both MACs, 32 bytes, or the unsigned subtraction wraps.
std::span<const std::uint8_t> mac1_of(std::span<const std::uint8_t> message) {
  return message.subspan(message.size() - 2 * kMacSize, kMacSize);
}

// The address bytes a cookie is bound to: IP address then port, network order.
std::size_t address_bytes(const SocketAddress& source, std::array<std::uint8_t, 18>& out) {
  if (source.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&source.storage);
    std::memcpy(out.data(), &in->sin_addr, 4);
    std::memcpy(out.data() + 4, &in->sin_port, 2);
    return 6;
  }
  if (source.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&source.storage);
    std::memcpy(out.data(), &in6->sin6_addr, 16);
    std::memcpy(out.data() + 16, &in6->sin6_port, 2);
    return 18;
  }
  return 0;
}

}  // namespace

MacKeys mac_keys_for(const PublicKey& public_key) {
  return {hash(bytes_of(kLabelMac1), public_key), hash(bytes_of(kLabelCookie), public_key)};
}

void add_macs(std::span<std::uint8_t> message, const MacKeys& peer_keys, CookieJar& jar,
              TimePoint now) {
  // For a 148-byte message mac1 starts at 116 and mac2 at 132. mac2 also covers mac1, so mac1 has
  // to be written first.
  const std::size_t mac1_at = message.size() - 2 * kMacSize;
  const std::size_t mac2_at = message.size() - kMacSize;
  const Mac m1 = mac(peer_keys.mac1_key, message.first(mac1_at));
  std::memcpy(message.data() + mac1_at, m1.data(), kMacSize);
  // A cookie reply opens only with this exact mac1, so each new message makes replies to earlier
  // ones useless.
  jar.last_mac1_sent = m1;
  jar.reply_expected = true;
  // A cookie is used until it is 115 s old (120 s less 5 s); after that mac2 goes out as zeros.
  if (jar.received && now - *jar.received < kCookieUsableFor) {
    const Mac m2 = mac(jar.cookie, message.first(mac2_at));
    std::memcpy(message.data() + mac2_at, m2.data(), kMacSize);
  } else {
    std::memset(message.data() + mac2_at, 0, kMacSize);
  }
}

bool mac1_valid(std::span<const std::uint8_t> message, const MacKeys& own_keys) {
  const Mac expected = mac(own_keys.mac1_key, message.first(message.size() - 2 * kMacSize));
  return equal_in_constant_time(expected, mac1_of(message));
}

Cookie CookieMaker::cookie_for(const SocketAddress& source, TimePoint now) {
  // A new secret ends every cookie made from the old one. Checking a mac2 comes through here too,
  // so it can itself bring the change.
  if (!made || now - *made >= kCookieRefreshTime) {
    random_bytes(secret.bytes);
    made = now;
  }
  std::array<std::uint8_t, 18> address{};
  const std::size_t n = address_bytes(source, address);
  return mac(secret.bytes, ByteView(address.data(), n));
}

bool CookieMaker::mac2_valid(std::span<const std::uint8_t> message, const SocketAddress& source,
                             TimePoint now) {
  Cookie cookie = cookie_for(source, now);
  const Mac expected = mac(cookie, message.first(message.size() - kMacSize));
  wipe(cookie);
  return equal_in_constant_time(expected, message.last(kMacSize));
}

CookieReplyMessage CookieMaker::make_reply(std::span<const std::uint8_t> message,
                                           std::uint32_t receiver, const MacKeys& own_keys,
                                           const SocketAddress& source, TimePoint now) {
  CookieReplyMessage reply;
  reply.header = message_header(MessageType::CookieReply);
  store_le32(reply.receiver.data(), receiver);
  random_bytes(reply.nonce);
  Cookie cookie = cookie_for(source, now);
  cookie_seal(reply.encrypted_cookie.data(), own_keys.cookie_key, reply.nonce, cookie,
              mac1_of(message));
  wipe(cookie);
  return reply;
}

bool consume_cookie_reply(const CookieReplyMessage& reply, const MacKeys& peer_keys, CookieJar& jar,
                          TimePoint now) {
  // One message sent allows one accepted reply. The flag is cleared only on success, so a reply
  // that fails to open doesn't shut out the real one.
  if (!jar.reply_expected) return false;
  Cookie cookie;
  if (!cookie_open(cookie.data(), peer_keys.cookie_key, reply.nonce, reply.encrypted_cookie,
                   jar.last_mac1_sent)) {
    return false;
  }
  jar.cookie = cookie;
  jar.received = now;
  jar.reply_expected = false;
  wipe(cookie);
  return true;
}

}  // namespace ostrel::engine
