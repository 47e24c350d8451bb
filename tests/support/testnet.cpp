/*
 * Runs child processes and the test network's script, and opens sockets inside network namespaces.
 * Process::start spawns a child and hands the read end of its output pipe to a detached thread,
 * which fills a buffer the waiting methods watch; run() builds on it, and script() and the network
 * functions build on run(). Code that must enter a namespace does so on a thread of its own.
 * SharedNetworkTest brings the network up once per suite, and StallingServer keeps accepted
 * connections open without finishing a reply.
 */
#include "testnet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace ostrel::testnet {

// ---------------------------------------------------------------------------
// Process

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& extra_env) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other children spawned meanwhile, which would otherwise
  // hold the write end open and delay the end of output. The dup2 actions below clear the flag on
  // the child's copies.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + last_os_error_text());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names are compared up to the equals sign, so an extra "PATH=/x" drops the inherited
    // "PATH=/bin". With both present, the child could pick up the old value.
    for (const auto& extra : extra_env)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) env_text.push_back(text);
  }
  for (const auto& extra : extra_env) env_text.push_back(extra);
  std::vector<char*> env;
  // Pointers are taken after env_text is complete, since growing the vector could move the strings
  // they point into.
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams go to the same pipe, so the collected text keeps the order in which the child
  // wrote.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // Children start with default signal handling and nothing blocked, whatever
  // the test runner set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the signal sets stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence os_error_text(error)
  // below.
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail("spawn " + argv[0] + ": " + os_error_text(error));
  // The parent's copy must be closed, or the reader would not see end of file when the child
  // exits.
  write_end.reset();

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  // The thread gets the descriptor and a share of the output, but no pointer to the Process, so it
  // may run on after the owner is destroyed.
  std::thread(&Process::read_loop, read_end.release(), process->output_).detach();
  return process;
}

void Process::read_loop(int fd, std::shared_ptr<Output> output) {
  UniqueFd owned(fd);
  char buffer[4096];
  for (;;) {
    // Reading happens outside the lock, so output() and the waiting methods are not held up by a
    // silent child.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(output->mutex);
    output->text.append(buffer, static_cast<std::size_t>(n));
    output->changed.notify_all();
  }
  std::lock_guard lock(output->mutex);
  // Set under the mutex, so a waiter cannot miss the change between testing its condition and
  // going to sleep.
  output->closed = true;
  output->changed.notify_all();
}

Process::~Process() {
  // wait(0ms) reaps a child that has already ended, and the kill is then skipped. After SIGKILL
  // the second wait collects the child, for 10 seconds at the most.
  if (!wait(0ms)) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

std::string Process::output() const {
  std::lock_guard lock(output_->mutex);
  return output_->text;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(output_->mutex);
  output_->changed.wait_for(lock, timeout, [&] {
    // Closed output ends the wait early, as no more text can come. The search after the wait
    // decides the result, so text in the last chunk still counts.
    return output_->text.find(text) != std::string::npos || output_->closed;
  });
  return output_->text.find(text) != std::string::npos;
}

bool Process::wait_for_output_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(output_->mutex);
  return output_->changed.wait_for(lock, timeout, [&] { return output_->closed; });
}

void Process::send_signal(int signal_number) {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // nothing is sent.
  if (!status_) ::kill(pid_, signal_number);
}

// Polls with waitpid about every 10 ms and keeps the result in status_, because a child can be
// reaped just once; later calls return the stored value.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 stays 3, while an end by SIGKILL (9) becomes 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The child cannot be waited for, for instance because it was reaped elsewhere; -1 is stored
    // so that callers stop waiting.
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    // The deadline is tested after waitpid, so a timeout of zero still makes one check.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Asking also reaps a child that has ended, so this changes status_ and is not const.
bool Process::running() { return !wait(0ms).has_value(); }

// ---------------------------------------------------------------------------
// Commands

Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
             const std::vector<std::string>& extra_env) {
  Finished finished;
  auto process = Process::start(argv, extra_env);
  if (!process) {
    // The status stays at its default of -1, and the reason takes the place of the output.
    finished.output = process.error();
    return finished;
  }
  auto status = (*process)->wait(timeout);
  if (!status) {
    (*process)->send_signal(SIGKILL);
    (*process)->wait(10s);
    finished.output = "[killed after the time limit]\n";
  }
  (*process)->wait_for_output_end(5s);
  // status was taken before the kill, so a command stopped at the time limit reports -1 and not
  // 137. Its output so far follows the note.
  finished.status = status.value_or(-1);
  finished.output += (*process)->output();
  return finished;
}

Finished run_in(const std::string& ns, const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

// ---------------------------------------------------------------------------
// The network

std::string Network::var(const std::string& name) const {
  const auto found = vars.find(name);
  if (found == vars.end()) {
    // This does not end the test: the caller goes on with an empty string.
    ADD_FAILURE() << "the test network did not report " << name;
    return "";
  }
  return found->second;
}

Finished script(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv{"bash", OSTREL_SOURCE_DIR "/scripts/testnet.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"OSTREL_TESTNET_CONTROL=" OSTREL_TESTNET_CONTROL};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return run(argv, timeout, env);
}

Result<Network> up(const std::vector<std::string>& options) {
  std::vector<std::string> args{"up", "--owner", std::to_string(getpid())};
  args.insert(args.end(), options.begin(), options.end());
  const Finished done = script(args);
  if (done.status != 0)
    return fail("testnet.sh up failed (" + std::to_string(done.status) + "):\n" + done.output);
  Network network;
  std::istringstream lines(done.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    // Other lines of the script's output are passed over. A line TESTNET_X="a=b" is split at the
    // first equals sign and loses its outer quotes, which stores a=b under TESTNET_X.
    if (line.rfind("TESTNET_", 0) != 0 || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    network.vars[line.substr(0, equals)] = value;
  }
  return network;
}

void down() {
  const Finished done = script({"down"});
  EXPECT_EQ(done.status, 0) << done.output;
}

Result<void> control(const std::vector<std::string>& options) {
  std::vector<std::string> args{"control"};
  args.insert(args.end(), options.begin(), options.end());
  const Finished done = script(args);
  if (done.status != 0) return fail("testnet.sh control failed:\n" + done.output);
  return {};
}

Result<void> restart_wireguard(bool new_key) {
  const Finished done = script(new_key ? std::vector<std::string>{"restart-wg", "--new-key"}
                                       : std::vector<std::string>{"restart-wg"});
  if (done.status != 0) return fail("testnet.sh restart-wg failed:\n" + done.output);
  return {};
}

// ---------------------------------------------------------------------------
// Tools

namespace {

// A socket made in another network namespace stays in it: the namespace
// switch happens on a short-lived thread, so the test's own threads never
// change namespace.
Result<UniqueFd> socket_in(const std::string& ns, int type) {
  // A placeholder that the thread overwrites on each of its paths. The join makes it fine to
  // capture locals by reference and to read the result without a lock.
  Result<UniqueFd> result = fail("not run");
  std::thread([&] {
    UniqueFd ns_fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns_fd) {
      result = fail("open netns " + ns + ": " + last_os_error_text());
      return;
    }
    // setns with CLONE_NEWNET moves the calling thread alone. The socket must be created after it,
    // since a socket belongs to the namespace current at its creation.
    if (setns(ns_fd.get(), CLONE_NEWNET) != 0) {
      result = fail("setns " + ns + ": " + last_os_error_text());
      return;
    }
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
      result = fail("socket: " + last_os_error_text());
      return;
    }
    result = std::move(fd);
  }).join();
  return result;
}

}  // namespace

Result<std::string> tcp_exchange_in(const std::string& ns, const std::string& ipv4,
                                    std::uint16_t port, const std::string& request) {
  auto fd = socket_in(ns, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return fail("bad address " + ipv4);
  // Ten seconds for a single blocking call, not for the exchange: a server that sends a byte now
  // and then restarts the receive limit. On Linux the send limit also bounds connect.
  timeval limit{10, 0};
  setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("connect " + ipv4 + ": " + last_os_error_text());
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take part of the data, so the loop continues from the offset. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("send: " + last_os_error_text());
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd->get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("recv: " + last_os_error_text());
    // The server closing its side marks the end of the reply; if it keeps the connection open and
    // silent, the receive limit makes this an error and the partial reply is dropped.
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// The caller owns the descriptor, and the port stays taken until it is closed. The zeroed address
// field means 0.0.0.0.
Result<UniqueFd> udp_socket_bound_in(const std::string& ns, std::uint16_t port) {
  auto fd = socket_in(ns, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("bind UDP port " + std::to_string(port) + ": " + last_os_error_text());
  return fd;
}

bool ping(const std::string& ns, const std::string& address, int count) {
  const Finished done =
      run_in(ns, {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "1", address},
             30s);
  // ping says 1 when no answer came, 2 on other errors; any answer gives 0.
  return done.status == 0;
}

std::optional<std::chrono::milliseconds> ping_until_answered(const std::string& ns,
                                                             const std::string& address,
                                                             std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  // The time is checked before a try and not during it, so a late answer can return a duration
  // somewhat above the timeout. With a timeout of zero no ping is sent.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto before = std::chrono::steady_clock::now();
    if (ping(ns, address)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    // An unreachable route fails at once; keep to about one try a second.
    const auto spent = std::chrono::steady_clock::now() - before;
    // A try that failed after 200 ms is followed by a pause of 800 ms.
    if (spent < 1s) std::this_thread::sleep_for(1s - spent);
  }
  return std::nullopt;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The marker keeps a file that cannot be opened apart from an empty one, so routing_state shows
  // a difference when a file appears or goes.
  if (!in) return "[missing]";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string routing_state(const std::string& ns) {
  std::string state;
  const std::vector<std::pair<std::string, std::vector<std::string>>> views{
      {"links", {"ip", "-n", ns, "-o", "link", "show"}},
      {"ipv4 routes", {"ip", "-n", ns, "-4", "route", "show", "table", "all"}},
      {"ipv6 routes", {"ip", "-n", ns, "-6", "route", "show", "table", "all"}},
      {"ipv4 rules", {"ip", "-n", ns, "-4", "rule", "show"}},
      {"ipv6 rules", {"ip", "-n", ns, "-6", "rule", "show"}},
      {"nftables tables", {"ip", "netns", "exec", ns, "nft", "list", "tables"}},
  };
  for (const auto& [title, argv] : views) {
    const Finished done = run(argv, 10s);
    // The exit status is part of the text, so a view that starts to fail shows up in a comparison
    // even if its output is the same.
    state += "== " + title + " (status " + std::to_string(done.status) + ")\n" + done.output;
  }
  // ip netns exec mounts the files of this folder over those in /etc, so this is the resolver file
  // that commands run in the namespace see.
  state += "== resolver file\n" + read_file("/etc/netns/" + ns + "/resolv.conf");
  state += "== resolver backup\n" + read_file("/etc/resolv.conf.vpn-backup");
  state += "== crash records and locks\n" +
           run({"sh", "-c", "ls -A /var/lib/ostrel 2>/dev/null || true"}, 10s).output;
  return state;
}

Network* SharedNetworkTest::net_ = nullptr;
std::string SharedNetworkTest::start_error_;

// A failure here is kept for SetUp: a fatal failure in the suite's set-up
// would make GoogleTest report every test as skipped.
void SharedNetworkTest::SetUpTestSuite() {
  auto started = up({"--clients", "2"});
  if (!started) {
    start_error_ = started.error();
    return;
  }
  net_ = new Network(std::move(*started));
}

// down() runs whether or not the network came up. Clearing net_ keeps the next suite from seeing a
// deleted network.
void SharedNetworkTest::TearDownTestSuite() {
  delete net_;
  net_ = nullptr;
  down();
}

void SharedNetworkTest::SetUp() {
  // A fatal failure in SetUp makes GoogleTest skip the test body, so var() is not reached with a
  // null net_.
  if (net_ == nullptr) FAIL() << "the test network did not come up: " << start_error_;
}

StallingServer::StallingServer(const std::string& ns, std::uint16_t port, bool trickle) {
  // Started in the body and not in the initializer list: thread_ is declared before the flags,
  // which must be initialized before serve() uses them.
  thread_ = std::thread([this, ns, port, trickle] { serve(ns, port, trickle); });
  while (!ready_) std::this_thread::sleep_for(10ms);
}

StallingServer::~StallingServer() {
  // serve() looks at the flag between polls, so the join may take about 300 ms.
  stop_ = true;
  thread_.join();
}

void StallingServer::serve(const std::string& ns, std::uint16_t port, bool trickle) {
  // Only this thread moves into the namespace.
  UniqueFd ns_fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd listener;
  if (ns_fd && setns(ns_fd.get(), CLONE_NEWNET) == 0) {
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // Lets a later server bind the same port while old connections are still in TIME_WAIT.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    listening_ = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener.get(), 8) == 0;
  }
  // Set on failure too, or the constructor would wait forever. It comes after listening_, so
  // listening() is settled once the constructor returns.
  ready_ = true;
  if (!listening_) return;
  // Holding the accepted sockets keeps the connections open; closing them would give the clients
  // an end of file instead of a stall. They close when serve() returns.
  std::vector<UniqueFd> clients;
  while (!stop_) {
    // The 300 ms limit lets the loop notice stop_ and also sets the pace of the trickle.
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 300) > 0) {
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) {
        ++accepted_;
        // The 17 bytes are the status line with its line end. No blank line follows, so the client
        // keeps waiting for the rest of the headers.
        if (trickle) (void)!::send(client.get(), "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL);
        clients.push_back(std::move(client));
      }
    } else if (trickle) {
      // Sent after an interval without a new connection. Errors are ignored, so a client that has
      // left does not disturb the others.
      for (const UniqueFd& c : clients) (void)!::send(c.get(), "X", 1, MSG_NOSIGNAL);
    }
  }
}

}  // namespace ostrel::testnet
