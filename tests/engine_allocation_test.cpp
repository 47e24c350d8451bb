// The data path allocates nothing per packet: this program counts every
// operator new while a warmed-up pair exchanges data.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "engine_pair.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ostrel::engine {
namespace {

using namespace testing_support;

TEST(EngineAllocation, NoneOnEncapsulateOrDecapsulate) {
  EnginePair net;
  net.connect();
  const Bytes big = ipv4_packet({10, 0, 0, 1}, 1400);
  const Bytes small = ipv4_packet({10, 0, 0, 1}, 44);
  std::vector<std::uint8_t> datagram(2000);
  std::array<std::uint8_t, 65535> out_b{};

  allocations = 0;
  counting = true;
  for (int i = 0; i < 1000; ++i) {
    for (const Bytes* p : {&big, &small}) {
      const EngineResult sealed = net.at(Side::A).encapsulate(*p, net.out);
      std::copy(sealed.data.begin(), sealed.data.end(), datagram.begin());
      const EngineResult opened =
          net.at(Side::B).decapsulate(nullptr, std::span(datagram.data(), sealed.data.size()), out_b);
      if (opened.kind != ResultKind::DeliverV4) {
        counting = false;
        FAIL() << "packet " << i << " not delivered";
      }
    }
    net.at(Side::B).update_timers(out_b);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace ostrel::engine
