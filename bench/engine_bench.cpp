// Engine throughput against the raw AEAD it is built on, in one run:
//
//   build/bench/engine_bench --benchmark_min_time=1
//
// Encapsulate and decapsulate of 1420- and 64-byte packets next to the raw
// ChaCha20-Poly1305 seal and open of the same sizes by the backend the data
// path is built with (kTransportBackend; bench/aead_bench.cpp compares the
// backends), and whole handshakes per second. At the end the engine's throughput is printed
// as a fraction of the raw AEAD's for each size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/transport_aead.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;

Bytes ipv4_packet(std::size_t length) {
  Bytes p(length, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(length >> 8);
  p[3] = std::uint8_t(length);
  return p;
}

struct Pair {
  std::shared_ptr<ostrel::engine::TimePoint> now =
      std::make_shared<ostrel::engine::TimePoint>(ostrel::engine::BootClock::now());
  std::optional<Instance> a, b;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65535);

  explicit Pair(bool mock_clock = false) {
    if (sodium_init() < 0) std::abort();
    SecretKey ka, kb;
    PublicKey pa, pb;
    randombytes_buf(ka.data(), 32);
    randombytes_buf(kb.data(), 32);
    crypto_scalarmult_base(pa.data(), ka.data());
    crypto_scalarmult_base(pb.data(), kb.data());
    InstanceConfig config;
    config.persistent_keepalive = std::chrono::seconds(0);
    if (mock_clock) config.clock = [now = now] { return *now; };
    a.emplace(*create_instance(ka, pb, config));
    b.emplace(*create_instance(kb, pa, config));
  }

  // One handshake started by a packet from a; false if it did not complete.
  bool handshake() {
    const Bytes packet = ipv4_packet(64);
    EngineResult r = a->encapsulate(packet, out);
    if (r.kind != ResultKind::Transmit) return false;
    const Bytes initiation(r.data.begin(), r.data.end());
    r = b->decapsulate(nullptr, initiation, out);
    if (r.kind != ResultKind::Transmit) return false;
    const Bytes response(r.data.begin(), r.data.end());
    r = a->decapsulate(nullptr, response, out);
    if (r.kind != ResultKind::Transmit) return false;
    const Bytes data(r.data.begin(), r.data.end());
    return b->decapsulate(nullptr, data, out).kind == ResultKind::DeliverV4;
  }
};

void BM_EngineEncapsulate(benchmark::State& state) {
  Pair pair;
  if (!pair.handshake()) return state.SkipWithError("handshake failed");
  const Bytes packet = ipv4_packet(std::size_t(state.range(0)));
  for (auto _ : state) {
    const EngineResult r = pair.a->encapsulate(packet, pair.out);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_EngineDecapsulate(benchmark::State& state) {
  // Datagrams are made in batches outside the timing; each is opened once.
  constexpr std::size_t kBatch = 4096;
  const Bytes packet = ipv4_packet(std::size_t(state.range(0)));
  std::unique_ptr<Pair> pair;
  std::vector<Bytes> batch(kBatch);
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      pair = std::make_unique<Pair>();
      if (!pair->handshake()) return state.SkipWithError("handshake failed");
      for (auto& d : batch) {
        const EngineResult r = pair->a->encapsulate(packet, pair->out);
        d.assign(r.data.begin(), r.data.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    const EngineResult r = pair->b->decapsulate(nullptr, batch[next++], pair->out);
    if (r.kind != ResultKind::DeliverV4) return state.SkipWithError("not delivered");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_RawSeal(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  Key key;
  randombytes_buf(key.data(), key.size());
  Bytes buffer(std::size_t(state.range(0)), 0x61);
  std::array<std::uint8_t, 16> tag;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    transport_seal(key, counter++, buffer, tag.data());
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  Key key;
  randombytes_buf(key.data(), key.size());
  Bytes sealed(std::size_t(state.range(0)), 0x61), plain(sealed.size());
  std::array<std::uint8_t, 16> tag;
  transport_seal(key, 0, sealed, tag.data());
  for (auto _ : state) {
    if (!transport_open(key, 0, sealed, tag.data(), plain.data()))
      return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// Initiation created, consumed, response created, consumed, first data
// packet: each iteration is one whole handshake (the clock jumps past
// REJECT_AFTER_TIME so every packet needs a new one).
void BM_Handshake(benchmark::State& state) {
  Pair pair(true);
  for (auto _ : state) {
    *pair.now += std::chrono::seconds(200);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

BENCHMARK(BM_EngineEncapsulate)->Arg(1420)->Arg(64);
BENCHMARK(BM_RawSeal)->Arg(1420)->Arg(64);
BENCHMARK(BM_EngineDecapsulate)->Arg(1420)->Arg(64);
BENCHMARK(BM_RawOpen)->Arg(1420)->Arg(64);
BENCHMARK(BM_Handshake);

// Keeps each run's throughput to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && !run.error_occurred)
        throughput_[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {{"BM_EngineEncapsulate", "BM_RawSeal"},
                                                         {"BM_EngineDecapsulate", "BM_RawOpen"}};
    for (const auto& [engine, raw] : pairs) {
      for (const char* size : {"1420", "64"}) {
        const auto e = throughput_.find(std::string(engine) + "/" + size);
        const auto r = throughput_.find(std::string(raw) + "/" + size);
        if (e == throughput_.end() || r == throughput_.end() || r->second == 0) continue;
        std::printf("ratio %s/%s at %s bytes: %.3f\n", engine + 3, raw + 3, size,
                    e->second / r->second);
      }
    }
  }

 private:
  std::map<std::string, double> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
