// The window's module: where the program looks for it, which files it refuses
// to load, and that the command line itself needs none of the window's
// libraries (it maps what it needs at start-up, so a window library there
// costs every command-line run its memory).
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "main/window_module.hpp"
#include "sys_helpers.hpp"

#ifndef OSTREL_WINDOW_MODULE
#error "OSTREL_WINDOW_MODULE names the built window module"
#endif

namespace ostrel {
namespace {

TEST(WindowModulePath, FixedByWhereTheProgramLies) {
  const InstallLayout debian{"bin", "lib/x86_64-linux-gnu/ostrel"};
  const InstallLayout plain{"bin", "lib/ostrel"};
  const InstallLayout absolute{"/opt/ostrel/bin", "/opt/ostrel/lib"};
  const InstallLayout trailing_slash{"bin/", "lib/ostrel"};
  struct Case {
    const char* executable;
    InstallLayout layout;
    const char* module;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/ostrel", debian, "/usr/lib/x86_64-linux-gnu/ostrel/ostrel-window.so"},
      {"/usr/local/bin/ostrel", plain, "/usr/local/lib/ostrel/ostrel-window.so"},
      {"/bin/ostrel", plain, "/lib/ostrel/ostrel-window.so"},
      {"/usr/bin/ostrel", trailing_slash, "/usr/lib/ostrel/ostrel-window.so"},
      {"/usr/bin/ostrel (deleted)", plain, "/usr/lib/ostrel/ostrel-window.so"},
      // A build folder, or a copy anywhere else: next to the executable.
      {"/home/me/ostrel/build/ostrel", plain, "/home/me/ostrel/build/ostrel-window.so"},
      {"/tmp/ostrel", plain, "/tmp/ostrel-window.so"},
      {"/ostrel", plain, "/ostrel-window.so"},
      {"/home/me/bin-old/ostrel", plain, "/home/me/bin-old/ostrel-window.so"},
      {"/opt/ostrel/bin/ostrel", absolute, "/opt/ostrel/lib/ostrel-window.so"},
      {"/usr/bin/ostrel", absolute, "/usr/bin/ostrel-window.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_module_path(c.executable, c.layout), c.module)
        << c.executable << " with bindir " << c.layout.bindir;
  }
}

TEST(WindowModulePath, TheRunningProgramIsThisTest) {
  const Result<std::string> self = running_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(std::filesystem::path(*self), std::filesystem::canonical("/proc/self/exe"));
}

// The file of a library the program needs, as ldd finds it.
std::string library_file(const std::string& program, const std::string& name) {
  const Result<CommandOutput> listed = read_command_output({"ldd", program});
  if (!listed) return "";
  std::istringstream lines(listed->output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string soname, arrow, file;
    if (words >> soname >> arrow >> file && soname == name && arrow == "=>") return file;
  }
  return "";
}

// Only a regular file that nobody but root or this user could have written is
// loaded; the built module itself loads and has its entry. Each file is loaded
// as itself, also after another one was.
TEST(WindowModuleLoad, OnlyATrustedModule) {
  test::TempDir dir;
  const std::string module = dir.file("ostrel-window.so");
  std::filesystem::copy_file(OSTREL_WINDOW_MODULE, module);
  const std::string junk = dir.file("junk.so");
  test::write_text_file(junk, std::string(100, '#') + "\nnot a shared object\n");
  ASSERT_EQ(::chmod(junk.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.so").c_str(), 0755), 0);
  const std::string other_library = library_file(OSTREL_BINARY, "libsodium.so.23");
  ASSERT_FALSE(other_library.empty()) << "ldd does not show where libsodium.so.23 lies";
  const std::string without_entry = dir.file("libsodium.so");
  std::filesystem::copy_file(other_library, without_entry);

  struct Case {
    std::string path;
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: loads
  };
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const std::vector<Case> cases = {
      {module, 0755, me, ""},
      {module, 0500, me, ""},
      {module, 0775, me, module + ": writable by its group"},
      {module, 0757, me, module + ": writable by others"},
      {module, 0755, other, module + ": owned by user " + std::to_string(other)},
      {dir.file("missing.so"), 0, me,
       dir.file("missing.so") + ": No such file or directory (os error 2)"},
      {dir.file("folder.so"), 0, me, dir.file("folder.so") + ": not a regular file"},
      {junk, 0, me, junk + ": invalid ELF header"},
      {without_entry, 0644, me, without_entry + ": no ostrel_window_main in it"},
      {junk, 0, me, junk + ": invalid ELF header"},
  };
  for (const Case& c : cases) {
    if (c.mode != 0) {
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << "needs root";
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }
    const Result<WindowEntry> entry = load_window_module(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_NE(*entry, nullptr);
    } else {
      EXPECT_EQ(entry ? "" : entry.error(), c.error) << std::oct << c.mode;
    }
  }
}

std::set<std::string> needed_libraries(const std::string& file) {
  const Result<CommandOutput> listed = read_command_output({"ldd", file});
  EXPECT_TRUE(listed) << listed.error();
  std::set<std::string> names;
  if (!listed) return names;
  std::istringstream lines(listed->output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    if (words >> name) names.insert(name);
  }
  return names;
}

bool is_window_library(const std::string& name) {
  for (const char* prefix :
       {"libglfw", "libGL", "libOpenGL", "libEGL", "libX", "libxcb", "libstb", "libwayland"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

TEST(WindowModuleLibraries, TheCommandLineNeedsNoneOfTheWindows) {
  const std::set<std::string> program = needed_libraries(OSTREL_BINARY);
  const std::set<std::string> module = needed_libraries(OSTREL_WINDOW_MODULE);
  ASSERT_TRUE(program.contains("libc.so.6")) << "ldd listed nothing useful";
  // The names below are the window's libraries indeed.
  EXPECT_TRUE(module.contains("libglfw.so.3"));
  EXPECT_TRUE(module.contains("libOpenGL.so.0"));
  EXPECT_TRUE(
      std::ranges::any_of(module, [](const std::string& n) { return n.starts_with("libX11"); }));
  for (const std::string& name : program) {
    EXPECT_FALSE(is_window_library(name)) << OSTREL_BINARY << " needs " << name;
  }
}

// Nothing of the module's copy of the core, of Dear ImGui or of the C++
// templates it instantiates can take the place of the program's.
TEST(WindowModuleLibraries, TheModuleExportsOnlyItsEntry) {
  const Result<CommandOutput> listed =
      read_command_output({"nm", "--dynamic", "--defined-only", OSTREL_WINDOW_MODULE});
  ASSERT_TRUE(listed) << listed.error();
  std::istringstream lines(listed->output);
  std::string line;
  std::vector<std::string> exported;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, kind, name;
    if (words >> address >> kind >> name) exported.push_back(name);
  }
  EXPECT_EQ(exported, std::vector<std::string>{kWindowEntryName});
}

}  // namespace
}  // namespace ostrel
