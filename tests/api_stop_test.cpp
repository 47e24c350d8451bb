// A stop request ends an HTTP exchange (plain or TLS) at once, whatever the
// server does:
// a connect that never completes, a server that never answers, one that
// trickles a byte now and then (which the silence limit alone would never
// end), and a stop that came before the exchange began. Signals arriving
// meanwhile neither end the wait nor restart its time limit.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"
#include "base/stop.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::testing;
using Clock = std::chrono::steady_clock;

const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

ServerScript trickling() {
  ServerScript script = replying("H");
  for (int i = 0; i < 60; ++i) script = script.then(300ms, "T");
  return script;
}

extern "C" void ignore_signal(int) {}

TEST(StopRequests, EndEveryExchangeAtOnce) {
  LoopbackServer silent(never_answering());
  LoopbackServer trickle(trickling());
  SilentListener unreachable;
  struct Case {
    const char* name;
    std::string address;
    std::function<std::string(const std::string&, const ShutdownFlag&)> exchange;
    std::string error;
  } cases[] = {
      {"connect that never completes", unreachable.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return http_exchange(a, request, &s).error();
       },
       "connect " + unreachable.address() + ": stopped"},
      {"server that never answers", silent.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return http_exchange(a, request, &s).error();
       },
       "read " + silent.address() + ": stopped"},
      {"server that trickles", trickle.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return http_exchange(a, request, &s).error();
       },
       "read " + trickle.address() + ": stopped"},
      {"join to a server that never answers", silent.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return join_at(ControlTarget{a, std::nullopt}, "t", "k", "n", &s).error();
       },
       "read " + silent.address() + ": stopped"},
      {"TLS handshake with a server that never answers", silent.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return https_exchange(a, "localhost", request, &s).error();
       },
       "tls " + silent.address() + ": stopped"},
      {"TLS with a server that trickles", trickle.address(),
       [](const std::string& a, const ShutdownFlag& s) {
         return https_exchange(a, "localhost", request, &s).error();
       },
       "tls " + trickle.address() + ": stopped"},
  };
  // Signals keep arriving at the waiting thread: they must not matter.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigaction(SIGUSR1, &action, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownFlag stop;
    std::string error;
    std::thread worker([&] { error = c.exchange(c.address, stop); });
    const pthread_t handle = worker.native_handle();
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(50ms);
      pthread_kill(handle, SIGUSR1);
    }
    const auto stopped_at = Clock::now();
    stop.store(true);
    worker.join();
    const auto took = Clock::now() - stopped_at;
    EXPECT_LT(took, 1s) << "the exchange ran on for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the stop";
    EXPECT_EQ(error, c.error);
  }

  // Already stopped: no connection is even made.
  ShutdownFlag stop;
  stop.store(true);
  const auto reply = http_exchange(silent.address(), request, &stop);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "connect " + silent.address() + ": stopped");
}

// A stop's sleep: cut short by the stop, the full time otherwise.
TEST(StopRequests, WaitForEndsAtTheStop) {
  ShutdownFlag stop;
  auto start = Clock::now();
  EXPECT_FALSE(stop.wait_for(100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.store(true);
  });
  start = Clock::now();
  EXPECT_TRUE(stop.wait_for(30s));
  EXPECT_LT(Clock::now() - start, 5s);
  stopper.join();
  stop.store(true);  // again: changes nothing
  EXPECT_TRUE(stop.load());
  EXPECT_TRUE(stop.wait_for(0ms));
}

}  // namespace
}  // namespace ostrel
