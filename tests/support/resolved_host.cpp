/*
 * Runs a private systemd-resolved for tests and lets them execute commands beside it. A helper
 * script starts the service and then a long sleeping process, the holder, whose namespaces and
 * root identify the environment. Starting reads the process ids of the holder and of resolved from
 * the script's output. Commands, file paths and the bus address are then all derived from the
 * holder's id, so they work only while it lives.
 */
#include "resolved_host.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ostrel::test {
namespace {

std::string resolved_root() {
  const char* root = std::getenv("RESOLVED_ROOT");
  return root ? root : "/var/cache/ostrel-test/systemd-resolved";
}

}  // namespace

std::string test_tool(const std::string& name) {
  return std::string(OSTREL_SOURCE_DIR) + "/tests/tools/" + name;
}

Result<std::unique_ptr<ResolvedHost>> ResolvedHost::start(const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  for (const std::string& word :
       {std::string("bash"), test_tool("with-resolved.sh"), std::string("--keep-net"),
        std::string("bash"), std::string("-c"),
        std::string("echo \"inside $$ $RESOLVED_PID\"; exec sleep 100000")}) {
    argv.push_back(word);
  }
  auto holder = testnet::Process::start(argv);
  if (!holder) return fail("with-resolved.sh: " + holder.error());
  std::unique_ptr<ResolvedHost> host(new ResolvedHost);
  host->holder_ = std::move(*holder);
  if (!host->holder_->wait_for_output("inside ", std::chrono::seconds(30))) {
    return fail("with-resolved.sh did not start resolved: " + host->holder_->output());
  }
  // The line may still be arriving.
  for (int i = 0; i < 100; ++i) {
    const std::string out = host->holder_->output();
    const std::size_t at = out.find("inside ");
    const std::size_t end = out.find('\n', at);
    if (end != std::string::npos) {
      // The prefix is 7 characters long, so "inside 123 456" leaves "123 456": 123 becomes the
      // holder's id and 456 that of resolved.
      const std::string line = out.substr(at + 7, end - at - 7);
      const std::size_t space = line.find(' ');
      host->inside_ = std::atoi(line.substr(0, space).c_str());
      host->resolved_ = space == std::string::npos ? -1 : std::atoi(line.substr(space + 1).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // atoi gives 0 for text that is not a number, so a missing or unreadable id is rejected here.
  // Returning the failure destroys `host`, whose destructor then ends whatever was started.
  if (host->inside_ <= 0 || host->resolved_ <= 0) {
    return fail("with-resolved.sh: no process line in: " + host->holder_->output());
  }
  return host;
}

ResolvedHost::~ResolvedHost() {
  // The holder's process group ends with it: with-resolved.sh stops resolved
  // and its bus when its command ends.
  if (inside_ > 0) ::kill(inside_, SIGTERM);
  if (holder_) (void)holder_->wait(std::chrono::seconds(10));
}

// nsenter enters the namespaces with the holder's root and working folder:
// entering a mount namespace alone resets both to that namespace's own root,
// which inside a chroot (a fresh machine's root made with debootstrap) is the
// host's, not ours.
testnet::Finished ResolvedHost::run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) const {
  // The "--" ends nsenter's own options, so those in `argv` reach the command. Setting PATH
  // through env lets programs under the resolved root win over the system's.
  std::vector<std::string> full{"nsenter",
                                "--target",
                                std::to_string(inside_),
                                "--mount",
                                "--net",
                                "--root",
                                "--wd",
                                "--",
                                "env",
                                "PATH=" + resolved_root() +
                                    "/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  full.insert(full.end(), argv.begin(), argv.end());
  return testnet::run(full, timeout);
}

Result<std::unique_ptr<testnet::Process>> ResolvedHost::start_inside(
    const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  // Unlike run(), this sets no PATH of its own; the caller passes variables through `env`.
  std::vector<std::string> full{"nsenter", "--target", std::to_string(inside_),
                                "--mount", "--net",    "--root",
                                "--wd",    "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return testnet::Process::start(full, env);
}

std::string ResolvedHost::path(const std::string& inside) const {
  // The /proc root link shows the holder's file system from outside its mount namespace. `inside`
  // must start with a slash: with holder 123, "/run/x" becomes "/proc/123/root/run/x".
  return "/proc/" + std::to_string(inside_) + "/root" + inside;
}

std::string ResolvedHost::bus_address() const {
  return "unix:path=" + path("/run/dbus/system_bus_socket");
}

void ResolvedHost::stop_resolved() {
  if (resolved_ > 0) ::kill(resolved_, SIGTERM);
  // Signal 0 only tests whether the process still exists, so this waits for it to go, for about 2
  // seconds at most.
  for (int i = 0; i < 200 && ::kill(resolved_, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forgetting the id keeps a later call from sending SIGTERM to another process that has been
  // given the same number.
  resolved_ = -1;
}

}  // namespace ostrel::test
