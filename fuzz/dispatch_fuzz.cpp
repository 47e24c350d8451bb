// Datagrams at the mesh socket: initiation opening (mac1 and the sender's
// key, once for all links) and the dispatch to a link by receiver index or
// key, as the data plane does it, with cryptokey routing on delivery. The
// table (the server and three links) and the links' far ends are set up
// once; a clock of this program's moves only forward, so state carries over
// from input to input like a long-running client's. Chunks of [op][len][bytes]:
//   op 0: the bytes as a datagram from the network
//   op 1: link j's far end starts a handshake; its initiation arrives with
//         the bytes XORed into it (unchanged when there are none); answers
//         go back to the far end
//   op 2: link j's far end sends the bytes as a packet over its session
//   op 3: time passes (the bytes give milliseconds); due timers run
// A delivered packet must be IPv4 from a source inside the link's prefixes
// (checked here without the table's trie), and come from the link it was
// sent by.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine/initiation.hpp"
#include "engine/keys.hpp"
#include "tunnel/peer_table.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;
using Clock = ostrel::engine::BootClock;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
  std::abort();
}

SecretKey key_from(std::uint8_t seed) {
  SecretKey key;
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return key;
}

struct World {
  std::shared_ptr<Clock::time_point> now =
      std::make_shared<Clock::time_point>(std::chrono::hours(1000));
  std::shared_ptr<PeerTable> table;
  std::vector<Instance> far_ends;  // far_ends[j] is links[j]'s peer
  Bytes out = Bytes(65535 + 64), far_out = Bytes(65535 + 64);
  const SocketAddress source = SocketAddress::ipv4({198, 51, 100, 7}, 40000);

  World() {
    InstanceConfig config;
    config.clock = [now = now] { return *now; };
    const SecretKey own = key_from(1);
    const PublicKey own_public = ostrel::public_key_of(own);
    auto server = create_instance(own, ostrel::public_key_of(key_from(2)), config);
    table = *make_peer_table(own, std::move(*server), SocketAddress::ipv4({192, 0, 2, 1}, 51820),
                             config);
    std::vector<LinkUpdate> updates;
    for (std::uint8_t j = 0; j < 3; ++j) {
      const SecretKey far = key_from(static_cast<std::uint8_t>(10 + j));
      far_ends.push_back(*create_instance(far, own_public, config));
      LinkUpdate& u = updates.emplace_back();
      u.key = ostrel::public_key_of(far);
      u.key_text = key_to_text(*u.key);
      u.prefixes = {AllowedPrefix{0x0A090000u | std::uint32_t(j) << 8, 0xFFFFFF00u}};  // 10.9.j.0/24
      if (j == 2)
        u.prefixes.push_back(AllowedPrefix{0x0A0A0000u, 0xFFFF0000u});  // and 10.10.0.0/16
    }
    update_links(*table, updates);
    if (table->links.size() != 3) broken("no links");
  }

  // The data plane's dispatch of one datagram from the mesh socket. Answers
  // go to the far end `reply_to` (when given); returns the delivering link.
  const Peer* dispatch(std::span<const std::uint8_t> datagram, Instance* reply_to) {
    std::optional<OpenedInitiation> opened;
    Peer* link = link_for_datagram(*table, datagram, opened);
    if (link == nullptr) return nullptr;
    EngineResult r =
        opened ? EngineCall(*table, *link)->decapsulate_initiation(&source, datagram, *opened, out)
               : EngineCall(*table, *link)->decapsulate(&source, datagram, out);
    while (r.kind == ResultKind::Transmit) {
      if (reply_to != nullptr) {
        const Bytes answer(r.data.begin(), r.data.end());
        (void)reply_to->decapsulate(nullptr, answer, far_out);
      }
      r = EngineCall(*table, *link)->decapsulate(nullptr, {}, out);
    }
    if (!(r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6) ||
        !may_deliver(*link, r))
      return nullptr;
    if (r.kind != ResultKind::DeliverV4) broken("a link delivered IPv6");
    const std::uint32_t from = std::uint32_t(r.data[12]) << 24 | std::uint32_t(r.data[13]) << 16 |
                               std::uint32_t(r.data[14]) << 8 | r.data[15];
    bool inside = false;
    for (const AllowedPrefix& p : link->prefixes) inside = inside || p.holds(from);
    if (!inside) broken("delivered a packet from outside the link's prefixes");
    return link;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    std::size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::span<const std::uint8_t> bytes(data + at, length);
    at += length;
    const std::size_t j = (op >> 2) % 3;
    Instance& far = w.far_ends[j];
    switch (op & 3) {
      case 0: (void)w.dispatch(bytes, nullptr); break;
      case 1: {
        *w.now += std::chrono::seconds(6);  // past the rekey timeout: a new initiation may go
        const EngineResult r = far.initiate(w.far_out);
        if (r.kind != ResultKind::Transmit) break;
        Bytes d(r.data.begin(), r.data.end());
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
          d[bytes[i] % d.size()] ^= bytes[i + 1];
        (void)w.dispatch(d, &far);
        break;
      }
      case 2: {
        if (!far.ready()) break;
        const EngineResult r = far.encapsulate(bytes, w.far_out);
        if (r.kind != ResultKind::Transmit) break;
        const Bytes d(r.data.begin(), r.data.end());
        const Peer* by = w.dispatch(d, &far);
        if (by != nullptr && by != w.table->links[j].get())
          broken("delivered by another link than the sender's");
        break;
      }
      case 3: {
        std::uint32_t ms = 0;
        for (std::size_t i = 0; i < bytes.size() && i < 3; ++i) ms = ms << 8 | bytes[i];
        *w.now += std::chrono::milliseconds(ms % 300000);
        for (int runs = 0; runs < 16; ++runs) {
          Peer* due = take_due_timer(*w.table, *w.now);
          if (due == nullptr) break;
          (void)EngineCall(*w.table, *due)->update_timers(w.out);
        }
        for (Instance& f : w.far_ends) (void)f.update_timers(w.far_out);
        break;
      }
    }
  }
  return 0;
}
