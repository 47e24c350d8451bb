// The peer table's cost per packet and per handshake as the number of mesh
// links grows (1, 100, 1,000): each figure should stay flat.
//
//   build/bench/peer_table_bench --benchmark_min_time=0.5
//
// Route: the trie lookup of a destination (the link is picked at random).
// RouteAndSeal: that, plus encapsulating a 64-byte packet with the link's
//   session and the table's bookkeeping (index map, timer heap).
// Dispatch: finding the link of a received data datagram by receiver index.
// DispatchAndOpen: that, plus decapsulating it, the bookkeeping and the
//   cryptokey check.
// Initiation: one received handshake initiation: mac1 and the sender's key
//   opened once for the table, the link found by key, the response made
//   (three Diffie-Hellman in all, whatever the number of links).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.hpp"
#include "tunnel/peer_table.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;
using engine::TimePoint;

struct KeyPair {
  SecretKey secret;
  PublicKey public_key{};
  KeyPair() {
    randombytes_buf(secret.data(), 32);
    crypto_scalarmult_base(public_key.data(), secret.data());
  }
};

// Link i routes 10.{i / 256}.{i % 256}.0/24 and talks to remote i.
std::array<std::uint8_t, 4> address_of(std::size_t link, std::uint8_t host) {
  return {10, std::uint8_t(link / 256), std::uint8_t(link % 256), host};
}

Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                  std::size_t length = 64) {
  Bytes p(length, 0x61);
  p[0] = 0x45;
  p[2] = std::uint8_t(length >> 8);
  p[3] = std::uint8_t(length);
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A table of n links, each with a session to its remote instance, on a
// clock the benchmark moves.
struct Mesh {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(BootClock::now());
  KeyPair self;
  std::vector<KeyPair> remote_keys;
  std::vector<Instance> remotes;
  std::shared_ptr<PeerTable> table;
  Bytes out = Bytes(65536), back = Bytes(65536);

  explicit Mesh(std::size_t n) : remote_keys(n) {
    if (sodium_init() < 0) std::abort();
    InstanceConfig config;
    config.clock = [now = now] { return *now; };
    KeyPair server;
    table = *make_peer_table(self.secret, *create_instance(self.secret, server.public_key, config),
                             SocketAddress::ipv4({127, 0, 0, 1}, 9), config);
    std::vector<LinkUpdate> updates;
    for (std::size_t i = 0; i < n; ++i) {
      const auto a = address_of(i, 0);
      updates.push_back({std::to_string(i),
                         remote_keys[i].public_key,
                         SocketAddress::ipv4({127, 0, 0, 1}, 9),
                         {AllowedPrefix{(std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                                            (std::uint32_t{a[2]} << 8),
                                        0xFFFFFF00}}});
      remotes.push_back(*create_instance(remote_keys[i].secret, self.public_key, config));
    }
    update_links(*table, updates);
    for (std::size_t i = 0; i < n; ++i) {
      // The remote initiates; its queued packet confirms the session here.
      const EngineResult init =
          remotes[i].encapsulate(ipv4_packet(address_of(i, 1), {10, 255, 0, 1}), out);
      const Bytes initiation(init.data.begin(), init.data.end());
      Peer& link = receive(initiation);
      (void)link;
      const EngineResult data =
          remotes[i].decapsulate(nullptr, Bytes(back.begin(), back.begin() + 92), out);
      receive(Bytes(data.data.begin(), data.data.end()));
      if (!table->links[i]->instance.ready()) std::abort();
    }
  }

  // The pump's mesh receive path for one datagram; the answer stays in back.
  Peer& receive(const Bytes& datagram) {
    std::optional<OpenedInitiation> opened;
    Peer* link = link_for_datagram(*table, datagram, opened);
    if (link == nullptr) std::abort();
    const EngineResult r =
        opened ? EngineCall(*table, *link)->decapsulate_initiation(nullptr, datagram, *opened, back)
               : EngineCall(*table, *link)->decapsulate(nullptr, datagram, back);
    benchmark::DoNotOptimize(may_deliver(*link, r));
    return *link;
  }
};

Mesh& mesh_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Mesh>> made;
  auto& m = made[n];
  if (!m) m = std::make_unique<Mesh>(n);
  return *m;
}

std::vector<std::size_t> random_links(std::size_t n, std::size_t count) {
  std::mt19937 random(1);
  std::vector<std::size_t> links(count);
  for (auto& l : links) l = random() % n;
  return links;
}

void Route(benchmark::State& state) {
  Mesh& m = mesh_of(state.range(0));
  const auto picks = random_links(m.remotes.size(), 4096);
  std::vector<std::uint32_t> destinations;
  for (const std::size_t l : picks) {
    const auto a = address_of(l, 7);
    destinations.push_back((std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                           (std::uint32_t{a[2]} << 8) | a[3]);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(route_ipv4(*m.table, destinations[i++ & 4095]));
  }
}

void RouteAndSeal(benchmark::State& state) {
  Mesh& m = mesh_of(state.range(0));
  const auto picks = random_links(m.remotes.size(), 4096);
  std::vector<Bytes> packets;
  for (const std::size_t l : picks)
    packets.push_back(ipv4_packet({10, 255, 0, 1}, address_of(l, 7)));
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& p = packets[i++ & 4095];
    Peer* link = route_ipv4(*m.table, (std::uint32_t{p[16]} << 24) | (std::uint32_t{p[17]} << 16) |
                                          (std::uint32_t{p[18]} << 8) | p[19]);
    const EngineResult r = EngineCall(*m.table, *link)->encapsulate(p, m.out);
    benchmark::DoNotOptimize(r.data.data());
  }
}

// Datagrams from random remotes, made in batches outside the timing (each
// can be opened once: replay protection).
struct DataPool {
  std::vector<Bytes> datagrams;
  std::size_t next = 0;
  void refill(Mesh& m, std::size_t count) {
    datagrams.clear();
    next = 0;
    for (const std::size_t l : random_links(m.remotes.size(), count)) {
      const EngineResult r =
          m.remotes[l].encapsulate(ipv4_packet(address_of(l, 1), {10, 255, 0, 1}), m.out);
      datagrams.emplace_back(r.data.begin(), r.data.end());
    }
  }
};

void Dispatch(benchmark::State& state) {
  Mesh& m = mesh_of(state.range(0));
  DataPool pool;
  pool.refill(m, 4096);
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<OpenedInitiation> opened;
    benchmark::DoNotOptimize(link_for_datagram(*m.table, pool.datagrams[i++ & 4095], opened));
  }
}

void DispatchAndOpen(benchmark::State& state) {
  Mesh& m = mesh_of(state.range(0));
  DataPool pool;
  for (auto _ : state) {
    if (pool.next == pool.datagrams.size()) {
      state.PauseTiming();
      pool.refill(m, 8192);
      state.ResumeTiming();
    }
    m.receive(pool.datagrams[pool.next++]);
  }
}

void Initiation(benchmark::State& state) {
  Mesh& m = mesh_of(state.range(0));
  const auto picks = random_links(m.remotes.size(), 4096);
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Six seconds on: the remote may initiate again, and the link sees a new
    // timestamp, no rate limit and no load.
    *m.now += std::chrono::seconds(6);
    const std::size_t l = picks[i++ & 4095];
    const EngineResult r = m.remotes[l].initiate(m.out);
    if (r.kind != ResultKind::Transmit) std::abort();
    const Bytes initiation(r.data.begin(), r.data.end());
    state.ResumeTiming();
    m.receive(initiation);
  }
}

BENCHMARK(Route)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(RouteAndSeal)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(Dispatch)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(DispatchAndOpen)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(Initiation)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
