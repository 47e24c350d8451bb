// Child processes run without a shell: the program is looked up on the search
// path and every argument reaches it as one word, whatever it contains.
//
//   Result<ExitStatus> s = run_command({"ip", "route", "add", "10.8.0.0/24", "dev", "tun0"});
//   if (!s) ...;                 // could not start: s.error() is the system's description
//   if (!s->success()) ...;      // s->text() is "exit status: 2" or "signal: 9 (SIGKILL)"
//
//   Result<CommandOutput> o = read_command_output({"ip", "route", "show", "default"});
//   o->output;                   // standard output; standard error was discarded
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {

// How a child ended, as reported by waitpid.
struct ExitStatus {
  // waitpid's status word, or kUnknown when the child could not be waited for
  // (then it counts as a failure, never as a success).
  static constexpr int kUnknown = -1;
  int wait_status = kUnknown;

  bool success() const;
  // The exit code for a normal exit, otherwise -1.
  int code() const;
  // The signal that ended the process, otherwise 0.
  int signal() const;
  // "exit status: {code}" or "signal: {n} ({SIGNAME})".
  std::string text() const;
};

enum class ChildStreams {
  // Standard input, output and error are the program's own.
  Inherited,
  // Standard input is empty, standard output is a pipe for the parent to
  // read, standard error goes to /dev/null.
  ReadOutput,
};

// Owns one started child process. The child runs in a process group of its
// own, so signals aimed at the program's group do not reach it. The owner waits for it; a child that is
// still running when its owner goes is killed and reaped, so no zombie or
// stray process outlives the owner.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with argv. Fails with the system's
  // description of why it could not be started, e.g.
  // "No such file or directory (os error 2)".
  static Result<ChildProcess> start(const std::vector<std::string>& argv, ChildStreams streams);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // With ReadOutput: everything the child writes to its standard output until
  // it closes it. Read errors end the reading early; what arrived is kept.
  std::string read_output();

  // Blocks until the child ends. Call once.
  ExitStatus wait();

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
  void kill_and_reap();

  pid_t pid_ = -1;
  UniqueFd output_;
};

// Starts the command with the program's own streams and waits for it.
Result<ExitStatus> run_command(const std::vector<std::string>& argv);

struct CommandOutput {
  std::string output;
  ExitStatus status;
};

// Starts the command with empty input and standard error discarded, reads its
// standard output to the end and waits for it.
Result<CommandOutput> read_command_output(const std::vector<std::string>& argv);

}  // namespace ostrel
