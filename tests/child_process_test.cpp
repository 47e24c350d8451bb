// The child-process owner: how a child's end is described, which streams it
// gets, and that it inherits nothing of the program it should not.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/child_process.hpp"

namespace ostrel {
namespace {

TEST(ChildProcess, DescribesHowTheChildEnded) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 2", false, "exit status: 2"},
      {"exit 255", false, "exit status: 255"},
      {"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
      {"kill -HUP $$", false, "signal: 1 (SIGHUP)"},
  };
  for (const Case& c : cases) {
    Result<ExitStatus> status = run_command({"sh", "-c", c.script});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->success(), c.success) << c.script;
    EXPECT_EQ(status->text(), c.text) << c.script;
  }
}

TEST(ChildProcess, ProgramMissingFromThePathCannotStart) {
  for (const bool reading : {false, true}) {
    const std::vector<std::string> argv = {"ostrel-no-such-program", "x"};
    const std::string error = reading ? read_command_output(argv).error() : run_command(argv).error();
    EXPECT_EQ(error, "No such file or directory (os error 2)");
  }
}

TEST(ChildProcess, ArgumentsArriveAsSingleWordsWithoutAShell) {
  Result<CommandOutput> out =
      read_command_output({"printf", "[%s]", "a b", "$HOME;echo x", "*", "'q'", ""});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output, "[a b][$HOME;echo x][*]['q'][]");
  EXPECT_TRUE(out->status.success());
}

// Reading children get empty input and their complaints go nowhere; the
// others share the program's streams.
TEST(ChildProcess, StreamsPerMode) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "program input\n", 14), 14);
  close(input[1]);
  const int saved_stdin = dup(STDIN_FILENO);
  dup2(input[0], STDIN_FILENO);
  close(input[0]);

  testing::internal::CaptureStderr();
  Result<CommandOutput> read = read_command_output({"sh", "-c", "cat; echo out; echo err >&2"});
  Result<ExitStatus> passed = run_command({"sh", "-c", "echo passed-through >&2"});
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->output, "out\n");
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(stderr_text, "passed-through\n");
}

TEST(ChildProcess, ChildStartsCleanOfTheProgramsState) {
  // The program ignores SIGPIPE; a child must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Result<ExitStatus> piped = run_command({"sh", "-c", "kill -PIPE $$"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_EQ(piped->text(), "signal: 13 (SIGPIPE)");

  // A descriptor opened without close-on-exec (a TUN device, a socket) stays
  // in the program.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string check = "test -e /proc/self/fd/" + std::to_string(fd);
  Result<ExitStatus> leaked = run_command({"sh", "-c", check});
  Result<CommandOutput> leaked_reading = read_command_output({"sh", "-c", check});
  close(fd);
  ASSERT_TRUE(leaked && leaked_reading);
  EXPECT_EQ(leaked->text(), "exit status: 1");
  EXPECT_EQ(leaked_reading->status.text(), "exit status: 1");
}

TEST(ChildProcess, OwnerEndsAChildItNeverWaitedFor) {
  pid_t pid = -1;
  {
    Result<ChildProcess> child = ChildProcess::start({"sleep", "30"}, ChildStreams::Inherited);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Killed and reaped: neither running nor left as a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ostrel
