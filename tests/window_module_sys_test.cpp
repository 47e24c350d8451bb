// Copies of the real program, started for the window without a display: each
// loads the window's module from the one place that belongs to where it lies,
// and the window then says that there is no display and what to use instead,
// and ends with status 0, as the built program's does
// (ui_window_xvfb_test). A module that is missing, or that someone else could
// have written, is refused with one line and status 1. The test's private
// mount namespace has an empty /var/lib, which the window's start looks at.
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "main/window_module.hpp"
#include "sys_helpers.hpp"
#include "testnet.hpp"

#ifndef OSTREL_WINDOW_MODULE
#error "OSTREL_WINDOW_MODULE names the built window module"
#endif

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Finished {
  int status = -1;
  std::string output;  // standard output and error
};

// What the loaded window says without a display, before it ends with status 0.
const std::string kNoDisplayLine =
    "ostrel: cannot open the window: no display (DISPLAY is not set); without a window, connect "
    "from the command line: ostrel -s SERVER -t TOKEN (ostrel --help lists the options)\n";

// Runs the program with the arguments, without a display.
Finished run_without_display(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "-u",         "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                   "-u",  "VPN_SERVER", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = testnet::Process::start(argv);
  EXPECT_TRUE(process) << process.error();
  if (!process) return {};
  const std::optional<int> status = (*process)->wait(30s);
  EXPECT_TRUE(status) << program << " still runs";
  (*process)->wait_for_output_end(5s);
  return {status.value_or(-1), (*process)->output()};
}

// Copies a built file to `to`, creating its folder, owned by this user.
void place(const std::string& from, const std::string& to, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
  ASSERT_EQ(::chmod(to.c_str(), mode), 0) << last_os_error_text();
}

class WindowStart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << last_os_error_text();
  }
  void TearDown() override { ::umount("/var/lib"); }
};

TEST_F(WindowStart, TheModuleComesFromWhereTheProgramLies) {
  const InstallLayout layout = installed_layout();
  ASSERT_FALSE(layout.bindir.starts_with('/')) << "the test places the installed layout itself";
  struct Case {
    const char* what;
    std::string program;  // relative to the case's folder
    std::vector<std::pair<std::string, mode_t>> modules;
    std::string error;  // the module named by the error line; empty: loads
  };
  const std::string installed = "usr/" + layout.bindir + "/ostrel";
  const std::string installed_module = "usr/" + layout.module_dir + "/" + kWindowModuleName;
  const std::vector<Case> cases = {
      {"a build folder", "out/ostrel", {{"out/ostrel-window.so", 0755}}, ""},
      {"installed", installed, {{installed_module, 0755}}, ""},
      {"installed, one only next to it",
       installed,
       {{"usr/" + layout.bindir + "/ostrel-window.so", 0755}},
       installed_module + ": No such file or directory (os error 2)"},
      {"none", "out/ostrel", {}, "out/ostrel-window.so: No such file or directory (os error 2)"},
      {"group may write",
       "out/ostrel",
       {{"out/ostrel-window.so", 0775}},
       "out/ostrel-window.so: writable by its group"},
      {"others may write",
       "out/ostrel",
       {{"out/ostrel-window.so", 0757}},
       "out/ostrel-window.so: writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    place(OSTREL_BINARY, dir.file(c.program), 0755);
    for (const auto& [module, mode] : c.modules)
      place(OSTREL_WINDOW_MODULE, dir.file(module), mode);
    const Finished run = run_without_display(dir.file(c.program), {"--gui"});
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(run.output, kNoDisplayLine);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output, "ostrel: cannot open the window: " + dir.file(c.error) + "\n");
    }
  }
}

TEST_F(WindowStart, AModuleOfAnotherUserIsRefused) {
  test::TempDir dir;
  place(OSTREL_BINARY, dir.file("ostrel"), 0755);
  place(OSTREL_WINDOW_MODULE, dir.file("ostrel-window.so"), 0755);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  ASSERT_EQ(::chown(dir.file("ostrel-window.so").c_str(), other, static_cast<gid_t>(-1)), 0)
      << "needs root: " << last_os_error_text();
  const Finished run = run_without_display(dir.file("ostrel"), {"--gui"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "ostrel: cannot open the window: " + dir.file("ostrel-window.so") +
                            ": owned by user " + std::to_string(other) + "\n");
}

}  // namespace
}  // namespace ostrel
