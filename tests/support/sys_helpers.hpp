// Helpers for tests that build their own network scenery inside the isolated
// namespaces of *_sys_test programs.
#pragma once

#include <string>

namespace ostrel::test {

// Runs `sh -c command` with empty input and returns its standard output;
// standard error is discarded. Only for setting up and inspecting scenery.
std::string shell_output(const std::string& command);

// Runs `sh -c command` (standard error passed through) and reports a test
// failure naming the command when it does not exit with 0.
bool shell(const std::string& command);

// Everything the kernel knows about routing here, for before/after checks:
// all IPv4 and IPv6 routes of every table (but the link-local ones) and the
// rules of both families.
std::string routing_snapshot();

// A fresh directory under /tmp, removed with its content when the owner goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the owner's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& content);

}  // namespace ostrel::test
