// Handshake initiations for a set of instances that share one static key
// (the server and every mesh link): mac1 is checked and the sender's static
// key decrypted once, with one Diffie-Hellman, whatever the number of
// instances; the opened initiation then goes to the instance of that key.
//
//   InitiationOpener opener = *InitiationOpener::create(my_private_key);
//   if (auto opened = opener.open(datagram)) {
//     Instance* peer = find_by_key(opened->sender);
//     if (peer) r = peer->decapsulate_initiation(&source, datagram, *opened, out);
//   }
#pragma once

#include <optional>
#include <span>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "engine/engine.hpp"
#include "engine/noise.hpp"

namespace ostrel::engine {

struct OpenedInitiation {
  PublicKey sender{};            // the initiator's static key
  ResponderHandshake handshake;  // tokens e, es and s done
};

class InitiationOpener {
 public:
  static ostrel::Result<InitiationOpener> create(const SecretKey& static_private);

  // None when the datagram is no initiation, its mac1 is not keyed with our
  // public key, or its sender's key does not decrypt. Changes nothing.
  std::optional<OpenedInitiation> open(std::span<const std::uint8_t> datagram) const;

 private:
  StaticIdentity own_;
};

}  // namespace ostrel::engine
