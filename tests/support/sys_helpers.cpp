/*
 * Wraps shell commands, text files, temporary directories and environment variables for tests. The
 * two classes undo their change in the destructor; shell() reports a failed command to GoogleTest,
 * while shell_output() gives an empty string when the output could not be had.
 */
#include "sys_helpers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/child_process.hpp"

namespace ostrel::test {

std::string shell_output(const std::string& command) {
  Result<CommandOutput> out = read_command_output({"/bin/sh", "-c", command});
  return out ? out->output : std::string();
}

bool shell(const std::string& command) {
  Result<ExitStatus> status = run_command({"/bin/sh", "-c", command});
  if (status && status->success()) return true;
  ADD_FAILURE() << "scenery command failed: " << command << " ("
                << (status ? status->text() : status.error()) << ")";
  return false;
}

std::string routing_snapshot() {
  // Link-local IPv6 addresses turn up on their own a moment after an
  // interface goes up; they are no part of what the tests change.
  return shell_output(
      "ip -4 route show table all; echo --; ip -6 route show table all | grep -v fe80:; "
      "echo --; ip -4 rule show; echo --; ip -6 rule show");
}

TempDir::TempDir() {
  char name[] = "/tmp/ostrel-test-XXXXXX";
  if (mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = name;
}

TempDir::~TempDir() {
  // The error_code overload reports failure instead of throwing, which would end the program from
  // a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Unset is kept apart from empty, so that the destructor removes a variable that did not exist
    // before.
    had_value_ = true;
    old_value_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields an empty string; exit_with relies on that for its first
  // rule.
  content << in.rdbuf();
  return content.str();
}

void write_text_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ostrel::test
