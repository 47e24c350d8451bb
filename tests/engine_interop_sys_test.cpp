// The engine against wireguard-go, an independent implementation: a network
// namespace "wgpeer" joined to ours by a veth pair runs wireguard-go with
// tunnel addresses 10.77.0.2 and fd77::2; this process plays the peer
// 10.77.0.1 / fd77::1 through the engine and a UDP socket on 10.99.0.1.
//
//   ours (10.99.0.1) --veth-- wgpeer (10.99.0.2:51820, wireguard-go, wg0)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNamespace = "wgpeer";
constexpr const char* kUapiDir = "/run/wireguard";
constexpr std::uint16_t kPeerPort = 51820;
const std::array<std::uint8_t, 4> kOurTunnel4{10, 77, 0, 1};
const std::array<std::uint8_t, 4> kPeerTunnel4{10, 77, 0, 2};
// Only the first two bytes and the last are set, so tunnel6(1) is fd77::1 and tunnel6(2) is
// fd77::2.
std::array<std::uint8_t, 16> tunnel6(std::uint8_t host) {
  std::array<std::uint8_t, 16> a{0xfd, 0x77};
  a[15] = host;
  return a;
}

// ---- child processes -------------------------------------------------------

// Starts argv, inside the named network namespace when one is given, with
// stdout silenced. Returns the pid (-1 when fork fails).
pid_t spawn(const std::vector<std::string>& argv, const char* netns = nullptr,
            const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  // The parent leaves here with the child's pid, or with -1 when no child was made. Everything
  // below runs in the child alone and ends in exec or _exit.
  if (pid != 0) return pid;
  if (netns != nullptr) {
    const int fd = open((std::string("/run/netns/") + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // Changes the namespace of the child only, and before exec, so the program starts inside it.
    // Exit status 126 tells this failure from the 127 of a program that could not be run.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
  }
  // Only stdout goes to /dev/null; stderr stays open, so a failing tool still shows its message in
  // the test log.
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  // putenv keeps the pointer instead of copying the string. That holds here because env stays
  // alive until exec replaces the process.
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit and not exit: the child must not run the test program's exit handlers or flush its
  // copied output buffers a second time.
  _exit(127);
}

// Waits for pid; its exit status, or -1 when it is still running at the deadline.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A monotonic clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL, 9,
    // gives 137. The result is therefore never negative for a child that has ended.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A failing waitpid, for example on a pid already reaped, also gives -1. The check comes after
    // waitpid, so even a zero timeout looks at the child once.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

int run(const std::vector<std::string>& argv, const char* netns = nullptr) {
  const pid_t pid = spawn(argv, netns);
  return pid < 0 ? -1 : wait_exit(pid, 10s);
}

// Owns a child process: terminated and reaped when the owner goes.
struct ChildProcess {
  pid_t pid = -1;
  ChildProcess() = default;
  explicit ChildProcess(pid_t p) : pid(p) {}
  // Two owners of one pid would both signal and reap it.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }
  // The exit status, waiting at most timeout.
  int wait(std::chrono::milliseconds timeout) {
    const int status = wait_exit(pid, timeout);
    // Once reaped, the number may be given to another process. Forgetting it keeps stop() from
    // signalling a stranger.
    if (status >= 0) pid = -1;
    return status;
  }
  void stop() {
    // The guard matters beyond the empty case: kill with 0 signals the caller's whole process
    // group, and with -1 every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Three seconds to end in an orderly way, then SIGKILL, which cannot be caught, so the
    // blocking waitpid can follow.
    if (wait_exit(pid, 3s) < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// ---- packets ---------------------------------------------------------------

std::uint16_t checksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  // Adds big-endian 16-bit words: 0x45, 0x00 counts as 0x4500. The sum parameter lets a caller put
  // in words that are not in the buffer, as icmp6 does with its pseudo-header.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(data[i]) << 8 | data[i + 1];
  // An odd last byte is the high half of a word padded with zero: 0x61 counts as 0x6100.
  if (n % 2) sum += std::uint32_t(data[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries have been folded back by now: 0x1fffe becomes 0xffff, whose complement is 0. Data
  // that includes its own correct checksum sums to 0xffff, so parse_echo tests for a result of 0.
  return std::uint16_t(~sum);
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}

// An ICMP echo request or reply (type 8 / 0) in IPv4.
Bytes icmp4(const std::array<std::uint8_t, 4>& src, const std::array<std::uint8_t, 4>& dst,
            std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& payload) {
  // The vector starts zeroed, so fields not set below are 0, and so are both checksum fields while
  // their sums are taken.
  Bytes p(20 + 8 + payload.size());
  p[0] = 0x45;
  put16(p, 2, std::uint16_t(p.size()));
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // Covers the 20 header bytes only, and comes after the length, TTL, protocol and addresses
  // because it sums them all.
  put16(p, 10, checksum(p.data(), 20));
  p[20] = type;
  put16(p, 24, id);
  put16(p, 26, seq);
  std::memcpy(&p[28], payload.data(), payload.size());
  // Has to come last: it covers the type, id, sequence and payload written above.
  put16(p, 22, checksum(&p[20], p.size() - 20));
  return p;
}

// An ICMPv6 echo request or reply (type 128 / 129).
Bytes icmp6(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
            std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& payload) {
  const std::size_t icmp_length = 8 + payload.size();
  Bytes p(40 + icmp_length);
  p[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the 40-byte header: a 7-byte payload gives 15.
  put16(p, 4, std::uint16_t(icmp_length));
  p[6] = 58;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  p[40] = type;
  put16(p, 44, id);
  put16(p, 46, seq);
  std::memcpy(&p[48], payload.data(), payload.size());
  // Pseudo-header: addresses, upper-layer length, next header.
  std::uint32_t sum = 0;
  // Bytes 8 to 39 are the source and destination addresses, already in place in the header.
  for (int i = 8; i < 40; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  sum += std::uint32_t(icmp_length);
  sum += 58;
  // The pseudo-header sum is passed unfolded as the starting value; checksum folds the carries at
  // the end.
  put16(p, 42, checksum(&p[40], icmp_length, sum));
  return p;
}

struct Echo {
  bool v6 = false;
  std::uint8_t type = 0;
  std::uint16_t id = 0, seq = 0;
  Bytes payload;
  Bytes src, dst;
};

// Parses an ICMP echo in IPv4 or IPv6 (checksums verified); nullopt otherwise.
std::optional<Echo> parse_echo(std::span<const std::uint8_t> p) {
  Echo e;
  std::size_t icmp_at = 0;
  // 28 bytes are the header and the ICMP header, so the fixed offsets below stay inside the
  // packet. Only 0x45 matches, which means a header with options is turned away.
  if (p.size() >= 28 && p[0] == 0x45 && p[9] == 1) {
    if (checksum(p.data(), 20) != 0) return std::nullopt;
    icmp_at = 20;
    e.src.assign(p.begin() + 12, p.begin() + 16);
    e.dst.assign(p.begin() + 16, p.begin() + 20);
    if (checksum(&p[20], p.size() - 20) != 0) return std::nullopt;
  } else if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58) {
    e.v6 = true;
    icmp_at = 40;
    e.src.assign(p.begin() + 8, p.begin() + 24);
    e.dst.assign(p.begin() + 24, p.begin() + 40);
  } else {
    return std::nullopt;
  }
  // The type is handed on without a check, so callers must tell requests from replies themselves.
  e.type = p[icmp_at];
  e.id = std::uint16_t(p[icmp_at + 4] << 8 | p[icmp_at + 5]);
  e.seq = std::uint16_t(p[icmp_at + 6] << 8 | p[icmp_at + 7]);
  e.payload.assign(p.begin() + icmp_at + 8, p.end());
  return e;
}

std::string base64(std::span<const std::uint8_t> key) {
  // Sized for a 32-byte key: 44 characters and the terminating zero. A longer input would not fit.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return text;
}

// ---- the fixture -------------------------------------------------------------

class WireguardGoPeer : public testing::Test {
 protected:
  // A failed ASSERT ends SetUp early and the test body is skipped, but TearDown still runs. That
  // is why each flag is set only after its step has succeeded.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(run({"sh", "-c", "command -v wireguard-go && command -v wg"}), 0)
        << "wireguard-go and wg are not installed (scripts/setup.sh installs them)";
    // wireguard-go and wg meet at a socket in /run/wireguard: a private one.
    mkdir(kUapiDir, 0700);
    ASSERT_EQ(mount("tmpfs", kUapiDir, "tmpfs", 0, "mode=0700"), 0);
    uapi_mounted_ = true;

    ASSERT_EQ(run({"ip", "netns", "add", kNamespace}), 0);
    namespace_made_ = true;
    // veth1 is created directly inside the namespace, so only veth0 ever appears on our side.
    ASSERT_EQ(run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                   kNamespace}),
              0);
    ASSERT_EQ(run({"ip", "addr", "add", "10.99.0.1/24", "dev", "veth0"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "veth0", "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", kNamespace, "addr", "add", "10.99.0.2/24", "dev", "veth1"}), 0);
    ASSERT_EQ(run({"ip", "-n", kNamespace, "link", "set", "veth1", "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", kNamespace, "link", "set", "lo", "up"}), 0);

    // Kept in the foreground, the process behind this pid is the one that serves the interface, so
    // stop() ends the right one.
    wg_go_.pid = spawn({"wireguard-go", "-f", "wg0"}, kNamespace, {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_GT(wg_go_.pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    struct stat st;
    // wg talks to wireguard-go through this socket, so its appearance is the sign that
    // configure_peer can work.
    while (stat("/run/wireguard/wg0.sock", &st) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wireguard-go did not start";
      std::this_thread::sleep_for(20ms);
    }

    // Keys: ours for the engine, wireguard-go's written where wg reads it.
    randombytes_buf(our_private_.data(), 32);
    crypto_scalarmult_base(our_public_.data(), our_private_.data());
    SecretKey peer_private;
    randombytes_buf(peer_private.data(), 32);
    crypto_scalarmult_base(peer_public_.data(), peer_private.data());
    {
      // The inner block closes the stream, which flushes the key to the file before configure_peer
      // has wg read it.
      std::ofstream key_file("/run/wireguard/peer.key");
      key_file << base64(peer_private.bytes) << "\n";
    }

    socket_ = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket_);
    // Port 0 lets the kernel choose a free port; getsockname then reports it, and configure_peer
    // needs it for the endpoint.
    const SocketAddress bind_to = SocketAddress::ipv4({10, 99, 0, 1}, 0);
    ASSERT_EQ(bind(socket_.get(), bind_to.sockaddr_ptr(), bind_to.length), 0);
    SocketAddress bound;
    // An in-out value: it must hold the room available before the call, and holds the address's
    // real size after it.
    bound.length = sizeof bound.storage;
    getsockname(socket_.get(), bound.sockaddr_ptr(), &bound.length);
    our_port_ = bound.port();
  }

  void TearDown() override {
    // The daemon goes first, while its namespace and socket directory still exist. The lazy
    // unmount then works even if something still holds the directory.
    wg_go_.stop();
    if (namespace_made_) run({"ip", "netns", "del", kNamespace});
    if (uapi_mounted_) umount2(kUapiDir, MNT_DETACH);
  }

  // Configures wireguard-go's interface and its one peer, the engine.
  void configure_peer(bool with_endpoint) {
    std::vector<std::string> wg = {"wg",
                                   "set",
                                   "wg0",
                                   "private-key",
                                   "/run/wireguard/peer.key",
                                   "listen-port",
                                   std::to_string(kPeerPort),
                                   "peer",
                                   base64(our_public_),
                                   "allowed-ips",
                                   "10.77.0.1/32,fd77::1/128"};
    // With an endpoint wireguard-go can start the handshake itself. Without one it learns our
    // address only from a datagram we send, so the engine must go first.
    if (with_endpoint) {
      wg.push_back("endpoint");
      wg.push_back("10.99.0.1:" + std::to_string(our_port_));
    }
    ASSERT_EQ(run(wg, kNamespace), 0);
    ASSERT_EQ(run({"ip", "-n", kNamespace, "addr", "add", "10.77.0.2/24", "dev", "wg0"}), 0);
    // nodad skips duplicate address detection, which would leave the address unusable for a moment
    // after it is added.
    ASSERT_EQ(run({"ip", "-n", kNamespace, "addr", "add", "fd77::2/64", "dev", "wg0", "nodad"}), 0);
    ASSERT_EQ(run({"ip", "-n", kNamespace, "link", "set", "wg0", "up"}), 0);
  }

  void send(std::span<const std::uint8_t> datagram) {
    const SocketAddress to = SocketAddress::ipv4({10, 99, 0, 2}, kPeerPort);
    ASSERT_EQ(sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                     to.sockaddr_ptr(), to.length),
              ssize_t(datagram.size()));
  }

  void send_result(Instance& engine, EngineResult r) {
    // A Transmit from decapsulate may be followed by queued packets.
    while (r.kind == ResultKind::Transmit) {
      send(r.data);
      // An empty datagram asks the engine for the next queued packet. The call writes to out_
      // again, so the previous result has to be sent before it.
      r = engine.decapsulate(nullptr, {}, out_);
    }
  }

  // The tiny driver: moves datagrams between the socket and the engine,
  // ticking its timers, until on_packet returns true or the time runs out.
  // Every datagram received is kept in received_.
  bool drive(Instance& engine, const std::function<bool(const EngineResult&)>& on_packet,
             std::chrono::milliseconds timeout = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto next_tick = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_tick) {
        // Advances by a fixed step from the last due time, so ticks stay 250 ms apart on average
        // even when one comes late.
        next_tick += 250ms;
        const EngineResult t = engine.update_timers(out_);
        if (t.kind == ResultKind::Transmit) send(t.data);
      }
      pollfd p{socket_.get(), POLLIN, 0};
      // Waits 50 ms at most, so that a silent socket does not hold up the timers or the deadline.
      if (poll(&p, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 65535> in;
      const ssize_t n = recv(socket_.get(), in.data(), in.size(), 0);
      if (n <= 0) continue;
      // Stored as it came from the wire and before the engine sees it, so handshake messages and
      // rejected datagrams are kept too.
      received_.emplace_back(in.begin(), in.begin() + n);
      EngineResult r = engine.decapsulate(nullptr, std::span(in.data(), std::size_t(n)), out_);
      if (r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6) {
        // A packet the callback does not want is dropped and the loop goes on; only true ends it
        // early.
        if (on_packet(r)) return true;
      } else {
        send_result(engine, r);
      }
    }
    return false;
  }

  // Sends an echo request through the engine and drives until its reply is delivered.
  void expect_echo_reply(Instance& engine, bool v6, std::uint16_t seq) {
    const Bytes payload = {'o', 's', 't', 'r', 'e', 'l', std::uint8_t(seq)};
    const Bytes request = v6 ? icmp6(tunnel6(1), tunnel6(2), 128, 0x4242, seq, payload)
                             : icmp4(kOurTunnel4, kPeerTunnel4, 8, 0x4242, seq, payload);
    const EngineResult r = engine.encapsulate(request, out_);
    // On a new instance this is the handshake's first message, not the echo. The request waits in
    // the engine and goes out through send_result once drive has taken the answer.
    if (r.kind == ResultKind::Transmit) send(r.data);
    const bool replied = drive(engine, [&](const EngineResult& d) {
      const auto echo = parse_echo(d.data);
      // Other traffic from the tunnel and replies to earlier sequence numbers are passed over, not
      // counted as failures.
      if (!echo || echo->type != (v6 ? 129 : 0) || echo->seq != seq) return false;
      EXPECT_EQ(d.kind, v6 ? ResultKind::DeliverV6 : ResultKind::DeliverV4);
      EXPECT_EQ(echo->payload, payload);
      // For IPv4 only the first four bytes count, since the comparison below runs over the length
      // of the parsed source address.
      const std::array<std::uint8_t, 16> from =
          v6 ? tunnel6(2) : std::array<std::uint8_t, 16>{10, 77, 0, 2};
      EXPECT_TRUE(std::equal(echo->src.begin(), echo->src.end(), from.begin()));
      return true;
    });
    EXPECT_TRUE(replied) << (v6 ? "no IPv6 echo reply" : "no IPv4 echo reply") << " for seq " << seq;
  }

  SecretKey our_private_;
  PublicKey our_public_{};
  PublicKey peer_public_{};
  UniqueFd socket_;
  std::uint16_t our_port_ = 0;
  std::vector<Bytes> received_;
  // One output buffer shared by all engine calls of the fixture; a result must be used or copied
  // before the next call.
  std::array<std::uint8_t, 65535> out_{};

 private:
  bool uapi_mounted_ = false;
  bool namespace_made_ = false;
  ChildProcess wg_go_;
};

TEST_F(WireguardGoPeer, EngineAsInitiatorGetsEchoRepliesAndRejectsReplayAndTampering) {
  // No endpoint is set, so the engine has to initiate.
  configure_peer(false);
  auto engine = create_instance(our_private_, peer_public_);
  ASSERT_TRUE(engine.has_value()) << engine.error();

  expect_echo_reply(*engine, false, 1);
  expect_echo_reply(*engine, true, 2);
  expect_echo_reply(*engine, false, 3);

  // The last datagram received carried the last echo reply.
  ASSERT_FALSE(received_.empty());
  const Bytes last = received_.back();
  EXPECT_EQ(engine->decapsulate(nullptr, last, out_).kind, ResultKind::Rejected)
      << "replay accepted";

  // A tampered datagram fails; the genuine one arriving after it still passes.
  const Bytes request = icmp4(kOurTunnel4, kPeerTunnel4, 8, 7, 4, {1, 2, 3});
  // The session is up, so this is the sealed request itself. The answer is read straight from the
  // socket and not through drive, which would hand it to the engine before the altered copies.
  send(engine->encapsulate(request, out_).data);
  pollfd p{socket_.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::array<std::uint8_t, 2048> in;
  const ssize_t n = recv(socket_.get(), in.data(), in.size(), 0);
  // A transport message has a 16-byte header and a 16-byte tag, so more than 32 bytes means it
  // carries a packet and is no keepalive.
  ASSERT_GT(n, 32);
  // One place in each part of the message: 5 is in the receiver index, 12 in the counter, 20 in
  // the encrypted packet, and the last byte in the tag.
  for (const std::size_t at : {std::size_t(5), std::size_t(12), std::size_t(20), std::size_t(n - 1)}) {
    Bytes tampered(in.begin(), in.begin() + n);
    tampered[at] ^= 0x01;
    EXPECT_EQ(engine->decapsulate(nullptr, tampered, out_).kind, ResultKind::Rejected)
        << "byte " << at;
  }
  // Delivery here shows that the rejected copies did not use up the counter in the replay window.
  EXPECT_EQ(engine->decapsulate(nullptr, std::span(in.data(), std::size_t(n)), out_).kind,
            ResultKind::DeliverV4);
}

TEST_F(WireguardGoPeer, EngineAsResponderAnswersPingsAndReachesThePeer) {
  configure_peer(true);
  auto engine = create_instance(our_private_, peer_public_);
  ASSERT_TRUE(engine.has_value()) << engine.error();

  // wireguard-go initiates: ping from inside its namespace to our tunnel
  // address; the driver answers each echo request through the engine.
  auto answer_pings = [&](const EngineResult& d) {
    const auto echo = parse_echo(d.data);
    // The lambda returns false on every path, so drive does not stop at a packet and runs for its
    // whole time slice.
    if (!echo || echo->type != (echo->v6 ? 128 : 8)) return false;
    Bytes reply;
    if (echo->v6) {
      std::array<std::uint8_t, 16> s, t;
      // Source and destination change places, so the reply goes back to whoever asked.
      std::copy(echo->dst.begin(), echo->dst.end(), s.begin());
      std::copy(echo->src.begin(), echo->src.end(), t.begin());
      reply = icmp6(s, t, 129, echo->id, echo->seq, echo->payload);
    } else {
      std::array<std::uint8_t, 4> s, t;
      std::copy(echo->dst.begin(), echo->dst.end(), s.begin());
      std::copy(echo->src.begin(), echo->src.end(), t.begin());
      reply = icmp4(s, t, 0, echo->id, echo->seq, echo->payload);
    }
    // Writing to out_ is fine even though the request was delivered through it, because parse_echo
    // has copied all that the reply needs.
    const EngineResult r = engine->encapsulate(reply, out_);
    if (r.kind == ResultKind::Transmit) send(r.data);
    return false;
  };
  for (const char* family : {"-4", "-6"}) {
    const char* target = family[1] == '4' ? "10.77.0.1" : "fd77::1";
    ChildProcess ping(spawn({"ping", family, "-c", "3", "-i", "0.2", "-W", "3", target}, kNamespace));
    ASSERT_GT(ping.pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = -1;
    while (status < 0 && std::chrono::steady_clock::now() < deadline) {
      // ping can finish only while this thread answers it, so the loop switches between 200 ms of
      // driving and a brief look at the child instead of blocking in wait.
      drive(*engine, answer_pings, 200ms);
      status = ping.wait(0ms);
    }
    EXPECT_EQ(status, 0) << "ping " << family << " through the engine failed";
  }
  ASSERT_FALSE(received_.empty());
  // Type 1 is a handshake initiation. It must be the very first datagram received, which shows
  // that the peer opened the session.
  EXPECT_EQ(received_.front()[0], 1) << "wireguard-go did not initiate";

  // Traffic the other way on the session wireguard-go started.
  expect_echo_reply(*engine, false, 10);
  expect_echo_reply(*engine, true, 11);
}

}  // namespace
}  // namespace ostrel::engine
