// The 10-second limits: a connect that never completes, a reply followed by
// silence, and no reply at all. Every case waits out a limit, so they run side
// by side and the whole test takes one limit (plus the location delay).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "api/join.hpp"
#include "api/location.hpp"
#include "api/mesh_peers.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::SilentListener;
using testing::never_answering;
using testing::replying;

const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
const std::string join_reply =
    "HTTP/1.1 200 OK\r\n\r\n{\"address\":\"10.0.0.2/24\",\"server_public_key\":\"k\"}";
const GeoLocation earlier{"192.0.2.7", "Earlier", "Before", "", ""};

struct Case {
  std::string name;
  std::chrono::milliseconds at_least;
  std::function<std::string()> run;  // the outcome, as text
  std::string outcome;
};

std::string text_of(const Result<std::string>& r) { return r ? "reply " + *r : "error " + r.error(); }

TEST(TimeLimits, ExchangesEndAfterTheirLimits) {
  LoopbackServer holding(replying("HTTP/1.1 200 OK\r\n\r\n{}").holding_open());
  LoopbackServer silent_server(never_answering());
  SilentListener unreachable;
  LoopbackServer join_holding(replying(join_reply).holding_open());
  LoopbackServer join_silent(never_answering());
  LoopbackServer tls_silent(never_answering());
  // The location thread reads the setting when its delay is over.
  setenv(kGeoHostVariable, unreachable.address().c_str(), 1);
  auto slot = std::make_shared<LocationSlot>();
  publish_location(*slot, earlier);

  const auto server_of = [&](const std::string& address) {
    return address.substr(0, address.rfind(':')) + ":1";
  };

  std::vector<Case> cases = {
      {"reply, then the connection stays open", 10s,
       [&] { return text_of(http_exchange(holding.address(), request)); },
       "reply HTTP/1.1 200 OK\r\n\r\n{}"},
      {"accepted, never answered", 10s,
       [&] { return text_of(http_exchange(silent_server.address(), request)); }, "reply "},
      {"connect never completes", 10s,
       [&] { return text_of(http_exchange(unreachable.address(), request)); },
       "error connect " + unreachable.address() + ": connection timed out"},
      {"TLS handshake never answered", 10s,
       [&] { return text_of(https_exchange(tls_silent.address(), "control.test", request)); },
       "error tls " + tls_silent.address() + ": handshake timed out"},
      {"join reply, then the connection stays open", 10s,
       [&] {
         const auto r = join(server_of(join_holding.address()), join_holding.port(), "t", "k", "n");
         return r ? "joined " + r->address : "error " + r.error();
       },
       "joined 10.0.0.2/24"},
      {"join never answered", 10s,
       [&] {
         const auto r = join(server_of(join_silent.address()), join_silent.port(), "t", "k", "n");
         return r ? "joined " + r->address : "error " + r.error();
       },
       "error invalid response: no header terminator"},
      {"peer list server unreachable", 10s,
       [&] {
         return std::to_string(
             fetch_mesh_peers(unreachable.address(), unreachable.port, "t").size());
       },
       "0"},
      {"location service unreachable", 12s,
       [&] {
         lookup_location(slot);
         const auto seen = current_location(*slot);
         return seen ? seen->country : "nothing";
       },
       "Earlier"},
  };

  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> runs;
  for (auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto start = std::chrono::steady_clock::now();
      std::string outcome = c.run();
      return std::make_pair(std::move(outcome), std::chrono::steady_clock::now() - start);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [outcome, elapsed] = runs[i].get();
    EXPECT_EQ(outcome, cases[i].outcome);
    // The limit was waited out, not cut short; and the call did come back.
    EXPECT_GE(elapsed, cases[i].at_least - 100ms);
    EXPECT_LT(elapsed, cases[i].at_least + 10s);
  }
  unsetenv(kGeoHostVariable);
}

}  // namespace
}  // namespace ostrel
