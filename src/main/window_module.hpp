// The window's front end is a module of its own, ostrel-window.so, loaded
// with dlopen only when the window is asked for: the command line maps none
// of the window's libraries (GLFW, OpenGL, X11). The program runs as root, so
// the module is taken from one place only, fixed by where the running
// executable lies and never by the environment:
//   - an installed program, {prefix}/{bindir}/ostrel: the module lies in
//     {prefix}/{libdir}/ostrel/ (bindir and libdir as configured);
//   - any other place (a build folder): next to the executable.
// It is loaded only when it is a regular file that nobody but root or this
// user could have written (base/trusted_file.hpp), and it is loaded through
// the descriptor that was checked (kept open, like the module, until the
// program ends).
//
//   return run_window_module();
//   // "ostrel: cannot open the window: /usr/lib/ostrel/ostrel-window.so:
//   //  No such file or directory (os error 2)" and 1 when it cannot be loaded
#pragma once

#include <string>

#include "base/result.hpp"
#include "ui/window_entry.hpp"

namespace ostrel {

inline constexpr const char* kWindowModuleName = "ostrel-window.so";

// Where an installed program and its window module lie, each relative to the
// installation prefix or absolute.
struct InstallLayout {
  std::string bindir;      // "bin"
  std::string module_dir;  // "lib/ostrel" or "lib/x86_64-linux-gnu/ostrel"
};

// The layout this program was configured with.
InstallLayout installed_layout();

// The module of the executable at `executable` (an absolute path).
std::string window_module_path(const std::string& executable, const InstallLayout& layout);

// The running executable's real path (/proc/self/exe).
Result<std::string> running_executable();

// Loads the module at `path` and finds its entry. Errors name the path:
// "{path}: {reason}", where reason is the system's error, "not a regular
// file", distrust_reason's text, or the dynamic loader's message.
Result<WindowEntry> load_window_module(const std::string& path);

// Loads the running executable's module and runs the window; returns the exit
// status, or writes "ostrel: cannot open the window: {error}" and returns 1.
int run_window_module();

}  // namespace ostrel
