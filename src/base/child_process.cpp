/*
 * Starts programs with posix_spawnp, optionally catches their output through a pipe, and
 * interprets waitpid's status word. A child goes through start, then read_output if it has a pipe,
 * then wait; run_command and read_command_output are those sequences ready-made. A positive pid_
 * means a child still to be reaped. Waiting, moving away and killing each reset it to -1, so the
 * destructor cannot signal a pid that meanwhile belongs to another process.
 */
#include "base/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "base/os_error.hpp"

extern char** environ;

namespace ostrel {
namespace {

// posix_spawn's attribute and file-action records need explicit destruction.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same records twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Retries when a signal handler interrupts the wait; any other failure comes back as -1 with errno
// set.
pid_t wait_for(pid_t pid, int* status) {
  while (true) {
    const pid_t r = waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool ExitStatus::success() const { return code() == 0; }

int ExitStatus::code() const {
  // kUnknown is excluded first because the W macros are meant only for words that waitpid
  // delivered. Death by a signal gives -1, which success() takes as failure.
  return wait_status != kUnknown && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int ExitStatus::signal() const {
  return wait_status != kUnknown && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

std::string ExitStatus::text() const {
  if (wait_status == kUnknown) return "unknown status";
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    // Null for a number without an abbreviation, such as a real-time signal; the text then ends at
    // the number.
    if (const char* name = sigabbrev_np(number)) {
      text += " (SIG";
      text += name;
      text += ')';
    }
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, ChildStreams streams) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's strings, which outlive the spawn call; posix_spawnp does not modify
  // them despite the non-const type.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  // The program itself ignores SIGPIPE and a caller's thread may block
  // signals; the child starts with the ordinary dispositions and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  // Its own process group: the signals a terminal sends to the whole
  // foreground group (Ctrl-C, Ctrl-\, a hang-up) reach the program, which
  // decides what to do, and never cut a teardown command short.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The attributes set above take effect only through these flags.
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  UniqueFd read_end;
  // The parent's write end must not outlive this function, or read_output would never see end of
  // file.
  UniqueFd write_end;
  if (streams == ChildStreams::ReadOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the
    // program while the original closes.
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors of the program (TUN device, sockets) opened elsewhere without
  // close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  const int error =
      posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (error != 0) return fail(os_error_text(error));
  return ChildProcess(pid, std::move(read_end));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be reaped before its pid is overwritten, or nobody could wait for
    // it any more.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  output_.reset();
  // kill would take 0 as the caller's own process group and -1 as every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  wait_for(pid_, &status);
  pid_ = -1;
}

std::string ChildProcess::read_output() {
  std::string output;
  // Empty for a child started with Inherited, and for a second call, since the first one gives up
  // the pipe.
  if (!output_) return output;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  output_.reset();
  return output;
}

ExitStatus ChildProcess::wait() {
  ExitStatus status;
  // A repeated call or one on a moved-from object yields kUnknown.
  if (pid_ <= 0) return status;
  int raw = 0;
  if (wait_for(pid_, &raw) == pid_) status.wait_status = raw;
  // Once reaped the pid may be reused; forget it whatever waitpid said.
  pid_ = -1;
  return status;
}

Result<ExitStatus> run_command(const std::vector<std::string>& argv) {
  Result<ChildProcess> child = ChildProcess::start(argv, ChildStreams::Inherited);
  if (!child) return fail(child.error());
  return child->wait();
}

Result<CommandOutput> read_command_output(const std::vector<std::string>& argv) {
  Result<ChildProcess> child = ChildProcess::start(argv, ChildStreams::ReadOutput);
  if (!child) return fail(child.error());
  CommandOutput result;
  // Reading comes before waiting: a child with more output than the pipe holds blocks in its write
  // and would never end while the parent waits.
  result.output = child->read_output();
  result.status = child->wait();
  return result;
}

}  // namespace ostrel
