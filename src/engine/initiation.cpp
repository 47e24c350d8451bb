/*
 * Opens an initiation once for several instances: create derives our identity, and open checks
 * message type and mac1 before decrypting the sender's key.
 */
#include "engine/initiation.hpp"

#include "engine/cookie.hpp"
#include "engine/messages.hpp"

namespace ostrel::engine {

ostrel::Result<InitiationOpener> InitiationOpener::create(const SecretKey& static_private) {
  if (auto ready = prepare_crypto(); !ready)
    return fail("create WireGuard instance: " + ready.error());
  InitiationOpener opener;
  make_own_identity(opener.own_, Key(static_private.bytes));
  return opener;
}

std::optional<OpenedInitiation> InitiationOpener::open(std::span<const std::uint8_t> datagram) const {
  if (!is_message(datagram, MessageType::Initiation)) return std::nullopt;
  if (!mac1_valid(datagram, own_.own_keys)) return std::nullopt;
  OpenedInitiation opened;
  // Comes last because it holds the Diffie-Hellman. opened is local, so a failure hands nothing
  // half-filled to the caller.
  if (!open_initiation(own_, read_message<InitiationMessage>(datagram), opened.handshake,
                       opened.sender)) {
    return std::nullopt;
  }
  return opened;
}

}  // namespace ostrel::engine
