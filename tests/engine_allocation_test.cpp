// The data path allocates nothing per packet: this program counts every
// operator new, and every allocation OpenSSL makes, while a warmed-up pair
// exchanges data.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "engine/transport_aead.hpp"
#include "engine_pair.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted_malloc(std::size_t n, const char*, int) {
  if (counting) ++allocations;
  return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
  if (counting) ++allocations;
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

// OpenSSL takes its allocator only before its first allocation, so this runs
// before main; the tests check that it took.
const bool openssl_counted =
    CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free) == 1;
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
  ASSERT_TRUE(openssl_counted);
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

// Each backend on its own, after its first call on this thread (which may
// set up a context), seals and opens without allocating.
TEST(EngineAllocation, NoneInEitherAeadBackend) {
  ASSERT_TRUE(openssl_counted);
  for (const AeadBackend backend : {AeadBackend::Sodium, AeadBackend::OpenSsl}) {
    SCOPED_TRACE(aead_backend_name(backend));
    Key key;
    key.bytes.fill(7);
    std::vector<std::uint8_t> payload(1420, 0x61), plain(1420);
    std::array<std::uint8_t, 16> tag{};
    aead_seal(backend, key, transport_nonce(0), {}, payload, tag.data());

    allocations = 0;
    counting = true;
    bool all_opened = true;
    for (std::uint64_t i = 1; i <= 1000; ++i) {
      key.bytes[0] = std::uint8_t(i);
      aead_seal(backend, key, transport_nonce(i), {}, payload, tag.data());
      all_opened =
          aead_open(backend, key, transport_nonce(i), {}, payload, tag.data(), plain.data()) &&
          all_opened;
      tag[0] ^= 1;
      all_opened =
          !aead_open(backend, key, transport_nonce(i), {}, payload, tag.data(), plain.data()) &&
          all_opened;
    }
    counting = false;
    EXPECT_TRUE(all_opened);
    EXPECT_EQ(allocations.load(), 0);
  }
}

}  // namespace
}  // namespace ostrel::engine
