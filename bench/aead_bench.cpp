// The transport AEAD's two backends side by side, in one run:
//
//   build/bench/aead_bench --benchmark_min_time=1
//
// Seal (in place) and open of one packet at 64, 128, 512 and 1420 bytes, and
// of a batch of 64 full-size packets in separate buffers (what one batched
// wake-up of the data path handles), each with libsodium and with OpenSSL.
// At the end a summary gives ns per packet and GB/s (10^9 bytes of payload
// per second) for both, and OpenSSL's speed as a multiple of libsodium's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport_aead.hpp"

namespace {

using namespace ostrel::engine;
using Bytes = std::vector<std::uint8_t>;

// Times the same seal and open calls through either backend, picked as a template argument, so
// both columns of the summary come from one process. The single-packet cases reuse one buffer, the
// batch cases walk a Batch of separate buffers, and the two-thread case splits a Batch with a
// HalfWorker. SummaryReporter files successful runs under the benchmark's full name, and Finalize
// rebuilds those names to pair the backends. Renaming a benchmark, a backend constant or an
// argument therefore drops its row from the summary unless the lookup strings change with it.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kFullSize = 1420;

Key random_key() {
  // sodium_init returns 1 when the library is already set up, so calling this once per benchmark
  // is fine and only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  Key key;
  randombytes_buf(key.data(), key.size());
  return key;
}

template <AeadBackend B>
void BM_Seal(benchmark::State& state) {
  const Key key = random_key();
  Bytes payload(std::size_t(state.range(0)), 0x61);
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Sealing is in place, so each iteration encrypts the previous one's output; the length stays
    // the same. The counter moves on so that no nonce repeats under this key.
    aead_seal(B, key, transport_nonce(counter++), {}, payload, tag.data());
    benchmark::DoNotOptimize(tag.data());
  }
  // Payload bytes only, without the tag. These two calls create the bytes_per_second and
  // items_per_second counters that ReportRuns looks for.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

template <AeadBackend B>
void BM_Open(benchmark::State& state) {
  const Key key = random_key();
  Bytes sealed(std::size_t(state.range(0)), 0x61), plain(sealed.size());
  std::array<std::uint8_t, 16> tag{};
  // Sealed once and opened in every iteration with the same nonce. The plaintext goes to a
  // separate buffer, because opening over the sealed bytes would leave nothing valid for the next
  // iteration.
  aead_seal(B, key, transport_nonce(9), {}, sealed, tag.data());
  for (auto _ : state) {
    if (!aead_open(B, key, transport_nonce(9), {}, sealed, tag.data(), plain.data())) {
      return state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// A batch as the data path holds it: one buffer per datagram, header room in
// front, the tag after the payload.
struct Batch {
  // Each datagram is 16 + 1420 + 16 = 1452 bytes: the payload starts at offset 16 and the tag at
  // 1436. payload() and tag() return views into these buffers and do not check i beyond the
  // vector's own size.
  std::vector<Bytes> datagrams = std::vector<Bytes>(kBatch, Bytes(16 + kFullSize + 16, 0x61));
  std::span<std::uint8_t> payload(std::size_t i) {
    return std::span(datagrams[i]).subspan(16, kFullSize);
  }
  std::uint8_t* tag(std::size_t i) { return datagrams[i].data() + 16 + kFullSize; }
};

template <AeadBackend B>
void BM_SealBatch(benchmark::State& state) {
  const Key key = random_key();
  Batch batch;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i)
      aead_seal(B, key, transport_nonce(counter++), {}, batch.payload(i), batch.tag(i));
    // Forces the sealed bytes to count as written to memory, so the compiler cannot drop or
    // postpone the work past the iteration.
    benchmark::ClobberMemory();
  }
  // One iteration is 64 packets. Counting them as items makes the summary's time a figure per
  // packet, not per batch.
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBatch * kFullSize));
  state.SetItemsProcessed(std::int64_t(state.iterations() * kBatch));
}

template <AeadBackend B>
void BM_OpenBatch(benchmark::State& state) {
  const Key key = random_key();
  Batch batch;
  // Packet i is sealed under counter i, and the timed loop has to open it with the same i or
  // authentication fails.
  for (std::size_t i = 0; i < kBatch; ++i)
    aead_seal(B, key, transport_nonce(i), {}, batch.payload(i), batch.tag(i));
  Bytes plain(kFullSize);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (!aead_open(B, key, transport_nonce(i), {}, batch.payload(i), batch.tag(i), plain.data())) {
        return state.SkipWithError("open failed");
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBatch * kFullSize));
  state.SetItemsProcessed(std::int64_t(state.iterations() * kBatch));
}

// Both cores on one batch: the caller seals the first half while one worker
// thread, woken through an atomic, seals the second. Packets keep their
// counters and places, so the order of the batch is unchanged.
class HalfWorker {
 public:
  HalfWorker() : thread_([this] { loop(); }) {}
  ~HalfWorker() {
    // An empty job tells the loop to return. The join must finish before job_ and state_ are
    // destroyed, since the worker still reads them until then.
    post(nullptr);
    thread_.join();
  }
  HalfWorker(const HalfWorker&) = delete;
  HalfWorker& operator=(const HalfWorker&) = delete;

  // Runs theirs on the worker and mine here; returns when both are done.
  template <class Mine>
  void run(Mine&& mine, std::function<void()> theirs) {
    // Posting comes first so that both halves overlap. The wait returns once the state has left
    // kPosted, which only the worker's kDone can cause here, and at once if the worker finished
    // first. Because run does not return before that, theirs may capture the caller's locals by
    // reference.
    post(std::move(theirs));
    mine();
    state_.wait(kPosted);
    state_.store(kIdle);
  }

 private:
  static constexpr int kIdle = 0, kPosted = 1, kDone = 2;
  void post(std::function<void()> job) {
    // job_ is a plain object without a lock. It is written before the store of kPosted, and the
    // worker reads it only after loading kPosted, so the atomic orders the two accesses. Swapping
    // these lines would be a data race.
    job_ = std::move(job);
    state_.store(kPosted);
    state_.notify_one();
  }
  void loop() {
    for (;;) {
      // Both kIdle and kDone mean there is nothing to do. The state is loaded again after each
      // wake-up, because it may have gone from kDone to kIdle without a new job.
      for (int seen; (seen = state_.load()) != kPosted;) state_.wait(seen);
      if (!job_) return;
      job_();
      // This store also publishes the job's writes, so the caller sees the sealed packets once its
      // wait ends.
      state_.store(kDone);
      state_.notify_one();
    }
  }
  std::function<void()> job_;
  std::atomic<int> state_{kIdle};
  // Declared last so that job_ and state_ exist before the thread starts running loop().
  std::thread thread_;
};

template <AeadBackend B>
void BM_SealBatchTwoThreads(benchmark::State& state) {
  const Key key = random_key();
  Batch batch;
  // n must not exceed kBatch, the number of buffers in the Batch. With n = 16 the caller seals
  // packets 0 to 7 and the worker 8 to 15.
  const std::size_t n = std::size_t(state.range(0)), half = n / 2;
  // Started before the timed loop, so the cost of creating the thread is not measured, while that
  // of waking it is.
  HalfWorker worker;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Both threads derive nonces from this fixed base, not from a shared counter. In the third
    // batch of 16 the base is 32: the caller uses 32 to 39 and the worker 40 to 47, with no
    // overlap.
    const std::uint64_t base = counter;
    counter += n;
    worker.run(
        [&] {
          for (std::size_t i = 0; i < half; ++i)
            aead_seal(B, key, transport_nonce(base + i), {}, batch.payload(i), batch.tag(i));
        },
        [&] {
          for (std::size_t i = half; i < n; ++i)
            aead_seal(B, key, transport_nonce(base + i), {}, batch.payload(i), batch.tag(i));
        });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n * kFullSize));
  state.SetItemsProcessed(std::int64_t(state.iterations() * n));
}

template <AeadBackend B>
void BM_SealBatchOneThread(benchmark::State& state) {
  const Key key = random_key();
  Batch batch;
  // The baseline for the two-thread case: the same batch sizes and buffers, with no hand-over.
  const std::size_t n = std::size_t(state.range(0));
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      aead_seal(B, key, transport_nonce(counter++), {}, batch.payload(i), batch.tag(i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n * kFullSize));
  state.SetItemsProcessed(std::int64_t(state.iterations() * n));
}

// BENCHMARK_TEMPLATE puts these identifiers into the names as written, such as
// "BM_Seal<kSodium>/64".
constexpr AeadBackend kSodium = AeadBackend::Sodium;
constexpr AeadBackend kOpenSsl = AeadBackend::OpenSsl;

BENCHMARK_TEMPLATE(BM_Seal, kSodium)->Arg(64)->Arg(128)->Arg(512)->Arg(1420);
BENCHMARK_TEMPLATE(BM_Seal, kOpenSsl)->Arg(64)->Arg(128)->Arg(512)->Arg(1420);
BENCHMARK_TEMPLATE(BM_Open, kSodium)->Arg(64)->Arg(128)->Arg(512)->Arg(1420);
BENCHMARK_TEMPLATE(BM_Open, kOpenSsl)->Arg(64)->Arg(128)->Arg(512)->Arg(1420);
BENCHMARK_TEMPLATE(BM_SealBatch, kSodium);
BENCHMARK_TEMPLATE(BM_SealBatch, kOpenSsl);
BENCHMARK_TEMPLATE(BM_OpenBatch, kSodium);
BENCHMARK_TEMPLATE(BM_OpenBatch, kOpenSsl);
// Wall-clock time: the point is whether two threads finish a batch sooner.
BENCHMARK_TEMPLATE(BM_SealBatchOneThread, kOpenSsl)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
// UseRealTime bases the rates on elapsed time, where CPU time would miss what the caller spends
// asleep waiting for the worker. It also adds "/real_time" to the name, which Finalize has to
// include.
BENCHMARK_TEMPLATE(BM_SealBatchTwoThreads, kOpenSsl)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();

// Collects each run's per-packet time and throughput for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as mean and median are left out. If a benchmark is repeated, the last
      // repetition replaces the earlier ones in the map.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto bytes = run.counters.find("bytes_per_second");
      const auto items = run.counters.find("items_per_second");
      if (bytes == run.counters.end() || items == run.counters.end() || items->second == 0)
        continue;
      // At 2,000,000 packets of 1420 bytes per second this stores 500 ns and 2.84 GB/s. The test
      // for zero items above protects the division.
      figures_[run.benchmark_name()] = {1e9 / items->second, bytes->second / 1e9};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-18s %22s %22s %10s\n", "operation", "libsodium", "openssl", "openssl/x");
    const char* rows[][2] = {
        {"BM_Seal", "/64"},   {"BM_Seal", "/128"},  {"BM_Seal", "/512"}, {"BM_Seal", "/1420"},
        {"BM_Open", "/64"},   {"BM_Open", "/128"},  {"BM_Open", "/512"}, {"BM_Open", "/1420"},
        {"BM_SealBatch", ""}, {"BM_OpenBatch", ""},
    };
    for (const auto& [name, size] : rows) {
      const auto s = figures_.find(std::string(name) + "<kSodium>" + size);
      const auto o = figures_.find(std::string(name) + "<kOpenSsl>" + size);
      // A row needs both backends, so a run narrowed by a filter leaves out the incomplete ones.
      if (s == figures_.end() || o == figures_.end()) continue;
      // Skipping three characters removes "BM_", giving labels such as "Seal/64". Batch benchmarks
      // have no argument, so their empty size is replaced by the batch's shape.
      const std::string label = std::string(name + 3) + (*size ? size : " 64x1420");
      std::printf("%-18s %8.1f ns %6.2f GB/s %8.1f ns %6.2f GB/s %9.2fx\n", label.c_str(),
                  s->second.ns, s->second.gbps, o->second.ns, o->second.gbps,
                  s->second.ns / o->second.ns);
    }
    std::printf(
        "(ns per packet; GB/s of payload; the last column is OpenSSL's speed over "
        "libsodium's)\n\n");
    std::printf("%-18s %12s %12s %10s\n", "openssl batch", "one thread", "two threads", "speed-up");
    for (const char* size : {"/4", "/16", "/64"}) {
      const auto one =
          figures_.find(std::string("BM_SealBatchOneThread<kOpenSsl>") + size + "/real_time");
      const auto two =
          figures_.find(std::string("BM_SealBatchTwoThreads<kOpenSsl>") + size + "/real_time");
      if (one == figures_.end() || two == figures_.end()) continue;
      // Time for one thread over time for two: 400 ns against 250 ns prints 1.60x, and a value
      // below 1 means the hand-over cost more than it saved.
      std::printf("%-18s %9.1f ns %9.1f ns %9.2fx\n", (std::string("seal x") + (size + 1)).c_str(),
                  one->second.ns, two->second.ns, one->second.ns / two->second.ns);
    }
    std::printf("(wall-clock ns per packet)\n");
  }

 private:
  struct Figures {
    double ns;
    double gbps;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so whatever is left afterwards is an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
