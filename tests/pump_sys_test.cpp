// The packet pump, end to end: a real TUN interface in the test's own
// namespace, the real engine, and on the far side either a plain UDP socket
// on loopback (to see exactly what the pump sends) or wireguard-go as the
// server in a second namespace behind a veth pair:
//
//   ours: tun (10.77.0.1/24, fd77::1/64), veth0 10.99.0.1
//     --veth-- wgserver: veth1 10.99.0.2, wireguard-go wg0 (10.77.0.2, fd77::2) :51820
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <new>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/child_process.hpp"
#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/engine.hpp"
#include "route/ip.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/pump.hpp"

// Allocations made on one watched thread (the pump's), counted to show that
// moving packets allocates nothing.
namespace {
std::atomic<std::thread::id> watched_thread{};
std::atomic<std::uint64_t> watched_allocations{0};
}  // namespace

// The replacements pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (std::this_thread::get_id() == watched_thread.load(std::memory_order_relaxed)) {
    watched_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Its deletes sit on free, as it sits on malloc (the library's new[] calls
// this operator new; a sanitizer's own delete would not pair with it).
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Keys {
  SecretKey private_key;
  PublicKey public_key{};
  Keys() {
    randombytes_buf(private_key.data(), 32);
    crypto_scalarmult_base(public_key.data(), private_key.data());
  }
};

std::string base64(std::span<const std::uint8_t> key) {
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return text;
}

// The kernel's packet count for packets the pump wrote into the interface.
std::uint64_t packets_written_to(const std::string& tun) {
  std::istringstream dev(test::read_text_file("/proc/net/dev"));
  std::string line;
  while (std::getline(dev, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != tun) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  return ~std::uint64_t{0};
}

// The kernel's packet counts of an interface: received (what the pump wrote
// into it) and transmitted (what the pump read from it). A super-packet
// counts once.
struct InterfacePackets {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};
InterfacePackets interface_packets(const std::string& name) {
  std::istringstream dev(test::read_text_file("/proc/net/dev"));
  std::string line;
  while (std::getline(dev, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string found = line.substr(0, colon);
    found.erase(0, found.find_first_not_of(' '));
    if (found != name) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[10] = {};
    for (auto& f : v) fields >> f;
    return {v[1], v[9]};
  }
  return {};
}

// A TUN interface that stays silent on its own (no IPv6 link-local address,
// no multicast reports), so every packet the pump reads is one the test sent.
TunDevice quiet_tun(bool with_ipv6, bool offloads = false) {
  Result<TunDevice> tun = offloads ? open_tun_with_offloads(1420) : open_tun(1420);
  EXPECT_TRUE(tun) << tun.error();
  if (!tun) return {};
  test::shell("sysctl -qw net.ipv6.conf." + tun->name + ".addr_gen_mode=1 && ip link set " +
              tun->name + " multicast off");
  set_ipv4_address(tun->name, {10, 77, 0, 1}, 24);
  if (with_ipv6) add_ipv6_address(tun->name, "fd77::1", 64);
  bring_interface_up(tun->name);
  return std::move(*tun);
}

// Sends one small UDP datagram into the tunnel (it leaves through the TUN
// interface, where the pump reads it).
void send_into_tunnel(const std::array<std::uint8_t, 4>& to) {
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddress address = SocketAddress::ipv4(to, 9);
  sendto(s.get(), "ostrel", 6, 0, address.sockaddr_ptr(), address.length);
}

// run_pump on its own thread. stop() sets the flag, waits for the pump and
// returns how long that took; everything the pump wrote to standard error
// is in stderr_text afterwards.
class PumpThread {
 public:
  PumpThread(const TunDevice& tun, int sock, PeerTable& server, PumpTimings timings = {},
             PumpOffloads offloads = {}) {
    testing::internal::CaptureStderr();
    done_ = std::async(std::launch::async, [&tun, sock, &server, timings, offloads, this] {
      watched_thread.store(std::this_thread::get_id());
      tid.store(gettid());
      run_pump(tun, {sock, -1}, server, stats, flag, timings, offloads);
      watched_thread.store(std::thread::id());
    });
  }
  ~PumpThread() { stop(); }

  std::chrono::steady_clock::duration stop() {
    if (!done_.valid()) return {};
    const auto asked = std::chrono::steady_clock::now();
    flag.store(true);
    done_.wait();
    const auto took = std::chrono::steady_clock::now() - asked;
    done_.get();
    stderr_text = testing::internal::GetCapturedStderr();
    return took;
  }

  // Waits (up to timeout) until the counters reach the given values.
  bool counters_reach(std::uint64_t tx, std::uint64_t rx, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stats.tx.load() >= tx && stats.rx.load() >= rx) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The pump thread's voluntary context switches so far: how often it slept.
  std::uint64_t sleeps() const {
    const std::string status =
        test::read_text_file("/proc/self/task/" + std::to_string(tid.load()) + "/status");
    const std::size_t at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + 24));
  }

  TunnelStats stats;
  ShutdownFlag flag{false};
  std::string stderr_text;
  std::atomic<pid_t> tid{0};

 private:
  std::future<void> done_;
};

// ---- Against a plain socket: exactly what goes out -------------------------

class PumpToSocket : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    tun = quiet_tun(false);
    ASSERT_TRUE(tun.fd);
    Result<UniqueFd> opened = open_udp_socket(0);
    ASSERT_TRUE(opened) << opened.error();
    tunnel_socket = std::move(*opened);
    server_socket = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddress loopback = SocketAddress::ipv4({127, 0, 0, 1}, 0);
    ASSERT_EQ(bind(server_socket.get(), loopback.sockaddr_ptr(), loopback.length), 0);
    server_address.length = sizeof server_address.storage;
    getsockname(server_socket.get(), server_address.sockaddr_ptr(), &server_address.length);
  }

  std::shared_ptr<PeerTable> server_tunnel(const SocketAddress& endpoint) {
    Result<engine::Instance> instance = engine::create_instance(ours.private_key, theirs.public_key);
    EXPECT_TRUE(instance) << instance.error();
    auto peers = make_peer_table(ours.private_key, std::move(*instance), endpoint, {});
    EXPECT_TRUE(peers) << peers.error();
    return std::move(*peers);
  }

  // The next datagram at the stand-in server, or nothing within timeout.
  std::optional<std::vector<std::uint8_t>> next_datagram(std::chrono::milliseconds timeout) {
    timeval tv{timeout.count() / 1000, (timeout.count() % 1000) * 1000};
    setsockopt(server_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buffer(65535);
    const ssize_t n = recv(server_socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  Keys ours, theirs;
  TunDevice tun;
  UniqueFd tunnel_socket;
  UniqueFd server_socket;
  SocketAddress server_address;
};

TEST_F(PumpToSocket, StopBeforeTheFirstPassDoesNothingButSaySo) {
  auto server = server_tunnel(server_address);
  send_into_tunnel({10, 77, 0, 9});
  std::this_thread::sleep_for(50ms);

  TunnelStats stats;
  ShutdownFlag stop{true};
  testing::internal::CaptureStderr();
  run_pump(tun, {tunnel_socket.get(), -1}, *server, stats, stop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ostrel] shutdown\n");

  EXPECT_EQ(stats.tx.load(), 0u);
  EXPECT_EQ(next_datagram(100ms), std::nullopt);
  char packet[2048];
  EXPECT_EQ(read(tun.fd.get(), packet, sizeof packet), 20 + 8 + 6) << "the packet was consumed";
}

// The first packet makes a handshake initiation, counted in tx; nothing
// answers, so the timer step sends the retry (not counted); a datagram that
// fails authentication reaches neither the interface nor rx.
TEST_F(PumpToSocket, FirstPacketInitiatesAndTimersRetry) {
  auto server = server_tunnel(server_address);
  PumpThread pump(tun, tunnel_socket.get(), *server);

  send_into_tunnel({10, 77, 0, 9});
  const auto initiation = next_datagram(2000ms);
  ASSERT_TRUE(initiation);
  EXPECT_EQ(initiation->size(), 148u);
  EXPECT_EQ((*initiation)[0], 1);
  EXPECT_TRUE(pump.counters_reach(148, 0, 1000ms));

  const SocketAddress tunnel_port = SocketAddress::ipv4({127, 0, 0, 1}, [&] {
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    getsockname(tunnel_socket.get(), bound.sockaddr_ptr(), &bound.length);
    return bound.port();
  }());
  const std::uint64_t written_before = packets_written_to(tun.name);
  std::vector<std::uint8_t> forged(148, 0);
  forged[0] = 4;  // a transport data header with nothing valid behind it
  for (int i = 0; i < 3; ++i) {
    sendto(server_socket.get(), forged.data(), forged.size() - 16 * i, 0,
           tunnel_port.sockaddr_ptr(), tunnel_port.length);
  }

  const auto retry = next_datagram(8000ms);  // the engine retries after about 5 s
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->size(), 148u);
  EXPECT_EQ((*retry)[0], 1);
  EXPECT_NE(*retry, *initiation);

  pump.stop();
  EXPECT_EQ(pump.stats.tx.load(), 148u);
  EXPECT_EQ(pump.stats.rx.load(), 0u);
  EXPECT_EQ(packets_written_to(tun.name), written_before);
  EXPECT_EQ(pump.stderr_text, "[ostrel] shutdown\n");
}

// The tunnel socket is IPv4: a server endpoint with an IPv6 address makes
// every send fail, which is ignored (the attempt is still counted).
TEST_F(PumpToSocket, SendFailuresAreIgnored) {
  auto server = server_tunnel(
      SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, server_address.port()));
  PumpThread pump(tun, tunnel_socket.get(), *server);
  send_into_tunnel({10, 77, 0, 9});
  EXPECT_TRUE(pump.counters_reach(148, 0, 2000ms));
  send_into_tunnel({10, 77, 0, 9});  // queued behind the handshake under way: nothing to send
  std::this_thread::sleep_for(100ms);
  pump.stop();
  EXPECT_EQ(pump.stats.tx.load(), 148u);
  EXPECT_EQ(pump.stderr_text, "[ostrel] shutdown\n");
}

// An idle pump sleeps until its next timer (the first is seconds away): no
// polling. A stop wakes it at once, and so it does while both the tunnel
// socket and the TUN interface are flooded: each wake-up takes one bounded
// batch from each source, and the flag is looked at between wake-ups.
TEST_F(PumpToSocket, SleepsWhenIdleAndStopsAtOnceEvenUnderAFlood) {
  {
    auto server = server_tunnel(server_address);
    PumpThread pump(tun, tunnel_socket.get(), *server);
    std::this_thread::sleep_for(100ms);
    const std::uint64_t before = pump.sleeps();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(pump.sleeps() - before, 5u) << "the idle pump woke up without cause";
    EXPECT_LT(pump.stop(), 100ms);
    EXPECT_EQ(pump.stderr_text, "[ostrel] shutdown\n");
  }

  auto server = server_tunnel(server_address);
  PumpThread pump(tun, tunnel_socket.get(), *server);
  const SocketAddress tunnel_port = SocketAddress::ipv4({127, 0, 0, 1}, [&] {
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    getsockname(tunnel_socket.get(), bound.sockaddr_ptr(), &bound.length);
    return bound.port();
  }());
  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    UniqueFd junk_socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<std::uint8_t> junk(148, 0x5a);
    junk[0] = 1;  // an initiation with a wrong mac1
    junk[1] = junk[2] = junk[3] = 0;
    while (flooding.load()) {
      for (int i = 0; i < 64; ++i) {
        sendto(junk_socket.get(), junk.data(), junk.size(), 0, tunnel_port.sockaddr_ptr(),
               tunnel_port.length);
        send_into_tunnel({10, 77, 0, 9});
      }
      sent.fetch_add(64);
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto took = pump.stop();
  flooding.store(false);
  flood.join();
  EXPECT_GT(sent.load(), 1000u) << "the flood did not get going";
  EXPECT_LT(took, 100ms) << "a flood delayed the stop";
  EXPECT_EQ(pump.stats.rx.load(), 0u);
  EXPECT_EQ(pump.stats.tx.load(), 148u) << "one handshake for all the packets queued behind it";
}

// ---- Against wireguard-go ----------------------------------------------------

class PumpToWireguardGo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(read_command_output({"wireguard-go", "--version"}))
        << "wireguard-go is not installed";
    // wireguard-go and wg meet at sockets under /run/wireguard: a private
    // one, over a directory that is removed again if it was made here.
    made_uapi_dir_ = mkdir("/run/wireguard", 0700) == 0;
    ASSERT_EQ(mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700"), 0);
    uapi_mounted_ = true;
    ASSERT_TRUE(test::shell(
        "ip netns add wgserver && "
        "ip link add veth0 type veth peer name veth1 netns wgserver && "
        "ip addr add 10.99.0.1/24 dev veth0 && ip link set veth0 up && "
        "ip -n wgserver addr add 10.99.0.2/24 dev veth1 && ip -n wgserver link set veth1 up && "
        "ip -n wgserver link set lo up"));
    namespace_made_ = true;

    Result<ChildProcess> started = ChildProcess::start(
        {"ip", "netns", "exec", "wgserver", "sh", "-c", "exec wireguard-go -f wg0 >/dev/null 2>&1"},
        ChildStreams::Inherited);
    ASSERT_TRUE(started) << started.error();
    wireguard_go_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (access("/run/wireguard/wg0.sock", F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wireguard-go did not start";
      std::this_thread::sleep_for(20ms);
    }
    test::write_text_file("/run/wireguard/server.key", base64(theirs.private_key.bytes) + "\n");
    ASSERT_TRUE(
        test::shell("ip netns exec wgserver wg set wg0 private-key /run/wireguard/server.key "
                    "listen-port 51820 peer " +
                    base64(ours.public_key) +
                    " allowed-ips 10.77.0.1/32,fd77::1/128 && "
                    "ip -n wgserver addr add 10.77.0.2/24 dev wg0 && "
                    "ip -n wgserver addr add fd77::2/64 dev wg0 nodad && "
                    "ip -n wgserver link set wg0 up"));

    tun = quiet_tun(true);
    ASSERT_TRUE(tun.fd);
    Result<UniqueFd> opened = open_udp_socket(0);
    ASSERT_TRUE(opened) << opened.error();
    tunnel_socket = std::move(*opened);
    Result<engine::Instance> instance = engine::create_instance(ours.private_key, theirs.public_key);
    ASSERT_TRUE(instance) << instance.error();
    auto peers = make_peer_table(ours.private_key, std::move(*instance),
                                 SocketAddress::ipv4({10, 99, 0, 2}, 51820), {});
    ASSERT_TRUE(peers) << peers.error();
    server = std::move(*peers);
  }

  void TearDown() override {
    if (wireguard_go_) {
      kill(wireguard_go_->pid(), SIGTERM);
      wireguard_go_->wait();
    }
    if (namespace_made_) test::shell_output("ip netns del wgserver");
    if (uapi_mounted_) umount2("/run/wireguard", MNT_DETACH);
    if (made_uapi_dir_) rmdir("/run/wireguard");
  }

  // ping's summary, or its failure.
  std::string ping(const std::string& args) {
    Result<CommandOutput> out = read_command_output({"sh", "-c", "ping " + args});
    if (!out) return out.error();
    return out->status.text() + "\n" + out->output;
  }

  Keys ours, theirs;
  TunDevice tun;
  UniqueFd tunnel_socket;
  std::shared_ptr<PeerTable> server;

 private:
  bool made_uapi_dir_ = false;
  bool uapi_mounted_ = false;
  bool namespace_made_ = false;
  std::optional<ChildProcess> wireguard_go_;
};

// Sizes on the wire: a handshake initiation is 148 bytes; a data packet is
// 32 bytes of header and tag around the IP packet padded to a multiple of 16.
constexpr std::uint64_t data_datagram(std::uint64_t ip_length) {
  return 32 + (ip_length + 15) / 16 * 16;
}

TEST_F(PumpToWireguardGo, PingThroughTheTunnelCountersAndStop) {
  PumpTimings timings;
  timings.traffic_line_interval = 500ms;
  PumpThread pump(tun, tunnel_socket.get(), *server, timings);

  // The first echo request waits in the engine behind the handshake; only the
  // initiation is counted in tx, the request released afterwards is not.
  const std::string first = ping("-n -c 1 -W 5 10.77.0.2");
  EXPECT_EQ(first.substr(0, 15), "exit status: 0\n") << first;
  std::uint64_t tx = 148;
  std::uint64_t rx = data_datagram(20 + 8 + 56);
  EXPECT_TRUE(pump.counters_reach(tx, rx, 1000ms));
  EXPECT_EQ(pump.stats.tx.load(), tx);
  EXPECT_EQ(pump.stats.rx.load(), rx);
  // From here on the session exists: packets, timer ticks and traffic lines
  // must not allocate.
  const std::uint64_t allocations = watched_allocations.load();

  const std::string big = ping("-n -c 3 -i 0.2 -W 5 -s 1000 10.77.0.2");
  EXPECT_EQ(big.substr(0, 15), "exit status: 0\n") << big;
  tx += 3 * data_datagram(20 + 8 + 1000);
  rx += 3 * data_datagram(20 + 8 + 1000);
  EXPECT_TRUE(pump.counters_reach(tx, rx, 1000ms));
  EXPECT_EQ(pump.stats.tx.load(), tx);
  EXPECT_EQ(pump.stats.rx.load(), rx);

  const std::string v6 = ping("-n -6 -c 2 -i 0.2 -W 5 fd77::2");
  EXPECT_EQ(v6.substr(0, 15), "exit status: 0\n") << v6;
  tx += 2 * data_datagram(40 + 8 + 56);
  rx += 2 * data_datagram(40 + 8 + 56);
  EXPECT_TRUE(pump.counters_reach(tx, rx, 1000ms));
  EXPECT_EQ(pump.stats.tx.load(), tx);
  EXPECT_EQ(pump.stats.rx.load(), rx);

  // Quiet for more than a traffic-line interval: the last line shows the
  // final counters.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(watched_allocations.load(), allocations);
  const auto took = pump.stop();
  EXPECT_LT(took, 100ms) << "the stop flag was not noticed at once";
  EXPECT_EQ(pump.stats.tx.load(), tx);
  EXPECT_EQ(pump.stats.rx.load(), rx);

  const std::string& log = pump.stderr_text;
  const std::string last_line =
      "[ostrel] tx=" + format_pump_count(tx) + " rx=" + format_pump_count(rx) + "\n";
  ASSERT_GE(log.size(), last_line.size() + 18);
  EXPECT_EQ(log.substr(log.size() - 18), "[ostrel] shutdown\n") << log;
  EXPECT_EQ(log.substr(log.size() - 18 - last_line.size(), last_line.size()), last_line) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[ostrel] tx=") || line == "[ostrel] shutdown") << line;
  }
}

// A server whose interface has a larger MTU than ours sends packets longer
// than any the pump reads from its own device: they are delivered whole.
// Our requests of that size leave in fragments.
TEST_F(PumpToWireguardGo, LongerPacketsFromAPeerWithALargerMtuAreDelivered) {
  ASSERT_TRUE(test::shell("ip -n wgserver link set wg0 mtu 9000"));
  PumpThread pump(tun, tunnel_socket.get(), *server);
  const std::string first = ping("-n -c 1 -W 5 10.77.0.2");
  ASSERT_EQ(first.substr(0, 15), "exit status: 0\n") << first;
  const std::uint64_t rx = pump.stats.rx.load();
  for (const int size : {2000, 8000}) {
    SCOPED_TRACE(size);
    const std::string big =
        ping("-n -c 2 -i 0.2 -W 5 -M dont -s " + std::to_string(size) + " 10.77.0.2");
    EXPECT_EQ(big.substr(0, 15), "exit status: 0\n") << big;
  }
  // Each reply came in one datagram.
  const std::uint64_t replies = 2 * data_datagram(20 + 8 + 2000) + 2 * data_datagram(20 + 8 + 8000);
  EXPECT_TRUE(pump.counters_reach(0, rx + replies, 1000ms));
  EXPECT_EQ(pump.stats.rx.load(), rx + replies);
}

// A listening TCP socket inside a named namespace: made on a thread that
// enters the namespace, and the socket keeps it.
UniqueFd listen_in_namespace(const std::string& name, const SocketAddress& at) {
  UniqueFd result;
  std::thread([&] {
    UniqueFd ns(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) return;
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(s.get(), at.sockaddr_ptr(), at.length) != 0 || listen(s.get(), 1) != 0) return;
    result = std::move(s);
  }).join();
  return result;
}

std::vector<std::uint8_t> stream_bytes(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> data(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

// Sends everything on one thread while the caller reads on another.
std::vector<std::uint8_t> transfer(int from, int to, const std::vector<std::uint8_t>& data) {
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(from, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::uint8_t> got(data.size());
  std::size_t received = 0;
  while (received < got.size()) {
    const ssize_t n = recv(to, got.data() + received, got.size() - received, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  sender.join();
  got.resize(received);
  return got;
}

// TCP both ways through the tunnel, with the offloads and without: the
// streams arrive intact, the counters grow by at least the data, and with
// the offloads the device really handed over super-packets (far fewer
// reads than segments) and took merged ones, while the plain path moves
// every segment on its own.
TEST_F(PumpToWireguardGo, TcpStreamsWithAndWithoutOffloads) {
  struct Case {
    const char* name;
    bool offloads;
  };
  const Case cases[] = {{"offloads", true}, {"plain path", false}};
  constexpr std::size_t kBytes = 8 << 20;
  constexpr std::size_t kSegments = kBytes / 1380;
  std::uint16_t port = 5001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's device goes first: two interfaces on one subnet would
    // leave the route on the old one.
    tun = TunDevice{};
    tun = quiet_tun(true, c.offloads);
    const TunDevice& device = tun;
    ASSERT_TRUE(device.fd);
    ASSERT_EQ(device.offloads.virtio_header, c.offloads);
    ASSERT_EQ(device.offloads.tcp, c.offloads);
    PumpOffloads offloads;
    if (!c.offloads) offloads = {false, false, false};
    PumpThread pump(device, tunnel_socket.get(), *server, {}, offloads);

    const SocketAddress far = SocketAddress::ipv4({10, 77, 0, 2}, port++);
    UniqueFd listener = listen_in_namespace("wgserver", far);
    ASSERT_TRUE(listener);
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{10, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(connect(client.get(), far.sockaddr_ptr(), far.length), 0) << strerror(errno);
    UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const InterfacePackets before = interface_packets(device.name);
    const std::uint64_t tx_before = pump.stats.tx.load();
    const std::vector<std::uint8_t> up = stream_bytes(kBytes, 1);
    EXPECT_TRUE(transfer(client.get(), accepted.get(), up) == up) << "client to server";
    const InterfacePackets middle = interface_packets(device.name);
    const std::uint64_t rx_before = pump.stats.rx.load();
    const std::vector<std::uint8_t> down = stream_bytes(kBytes, 2);
    EXPECT_TRUE(transfer(accepted.get(), client.get(), down) == down) << "server to client";
    const InterfacePackets after = interface_packets(device.name);

    EXPECT_GT(pump.stats.tx.load() - tx_before, kBytes);
    EXPECT_GT(pump.stats.rx.load() - rx_before, kBytes);
    const std::uint64_t reads = middle.transmitted - before.transmitted;
    const std::uint64_t writes = after.received - middle.received;
    std::printf("[   INFO   ] %s: %llu reads and %llu writes for %zu segments each way\n", c.name,
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(writes),
                kSegments);
    if (c.offloads) {
      EXPECT_LT(reads, kSegments / 2);
      EXPECT_LT(writes, kSegments);
    } else {
      EXPECT_GE(reads, kSegments);
      EXPECT_GE(writes, kSegments);
    }
  }
}

}  // namespace
}  // namespace ostrel
