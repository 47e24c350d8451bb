// The local test network (scripts/testnet.sh) from inside a *_sys_test
// program, and the tools the tests use on it: commands run in the network's
// namespaces, a child process whose output can be watched, raw TCP exchanges
// from inside a namespace, and the routing state of a host.
//
//   auto net = testnet::up({"--clients", "2", "--mesh"});
//   ASSERT_TRUE(net) << net.error();
//   testnet::run_in(net->var("TESTNET_CLIENT1"), {"ping", "-c1", net->var("TESTNET_SERVER")});
//   testnet::down();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel::testnet {

using namespace std::chrono_literals;

// A started child process whose standard output and error are collected
// together. Its owner kills and reaps it if it still runs when the owner goes.
class Process {
 public:
  // Starts argv[0] (searched on PATH) with the extra environment entries
  // ("NAME=value") added to this process's environment. Standard input is
  // empty.
  static Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& extra_env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything written so far.
  std::string output() const;
  // Waits until the output contains `text` (true) or the time is up or the
  // process has closed its output (false).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  void send_signal(int signal_number);
  // The exit code (128 + n after signal n) once the process has ended within
  // the time given; none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // Waits (up to the time given) until everything that holds the output has
  // closed it, so that output() is complete.
  bool wait_for_output_end(std::chrono::milliseconds timeout);

 private:
  struct Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool closed = false;
  };
  Process() = default;
  static void read_loop(int fd, std::shared_ptr<Output> output);

  pid_t pid_ = -1;
  std::optional<int> status_;
  // Shared with the reader thread, which may outlive the owner when some
  // stray grandchild keeps the output open.
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

struct Finished {
  int status = -1;     // exit code, 128 + n after signal n, -1 when it did not start or end
  std::string output;  // standard output and error together
};

// Runs a command to its end (killed after the time limit).
Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s,
             const std::vector<std::string>& extra_env = {});
// The same inside a network namespace of the test network (`ip netns exec`).
Finished run_in(const std::string& ns, const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = 60s);

// The variables `testnet.sh up` reports (TESTNET_SERVER, TESTNET_CLIENT1, ...).
struct Network {
  std::map<std::string, std::string> vars;
  // The value, or "" (and a test failure) when the script did not report it.
  std::string var(const std::string& name) const;
};

// scripts/testnet.sh with the given arguments, told where the control server
// was built.
Finished script(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s,
                const std::vector<std::string>& extra_env = {});
// Starts the network (the script's `up`, owned by this process: it is taken
// down when this process ends, even by a crash).
Result<Network> up(const std::vector<std::string>& options);
void down();
// Restarts the control server with other options; the network forgets its
// clients.
Result<void> control(const std::vector<std::string>& options);
// Restarts wireguard-go with the same key and peers; with new_key, with a
// new key pair and no peers, and the control server restarted for it (the
// network forgets its clients).
Result<void> restart_wireguard(bool new_key = false);

// One request over a fresh TCP connection made from inside namespace `ns`;
// returns everything the server sent until it closed the connection.
Result<std::string> tcp_exchange_in(const std::string& ns, const std::string& ipv4,
                                    std::uint16_t port, const std::string& request);

// A UDP socket bound to 0.0.0.0:{port} inside namespace `ns`, to keep the
// port busy there.
Result<UniqueFd> udp_socket_bound_in(const std::string& ns, std::uint16_t port);

// True when at least one of `count` pings is answered (one second each).
bool ping(const std::string& ns, const std::string& address, int count = 1);
// Pings once a second until an answer comes or the time is up; returns how
// long it took.
std::optional<std::chrono::milliseconds> ping_until_answered(const std::string& ns,
                                                             const std::string& address,
                                                             std::chrono::milliseconds timeout);

// Everything about a host's routing a client may change and must restore:
// interfaces, IPv4 and IPv6 routes of every table, rules of both families,
// its nftables tables (the kill switch's), its resolver file, whether a resolver backup exists, and
// what is in ostrel's state folder (crash records, locks).
std::string routing_state(const std::string& ns);

std::string read_file(const std::string& path);

// A control server in namespace `ns` on 0.0.0.0:{port} that takes
// connections and then never answers, or (trickle) answers one byte every
// 300 ms without ever finishing, which the silence limit alone never ends.
class StallingServer {
 public:
  StallingServer(const std::string& ns, std::uint16_t port, bool trickle);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  bool listening() const { return listening_; }
  int accepted() const { return accepted_; }

 private:
  void serve(const std::string& ns, std::uint16_t port, bool trickle);
  std::thread thread_;
  std::atomic<bool> ready_{false}, listening_{false}, stop_{false};
  std::atomic<int> accepted_{0};
};

// A test suite whose tests share one network of two clients, brought up
// once for the suite; tests are skipped when it did not come up.
class SharedNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static std::string var(const std::string& name) { return net_->var(name); }

  static Network* net_;
  static std::string start_error_;
};

}  // namespace ostrel::testnet
