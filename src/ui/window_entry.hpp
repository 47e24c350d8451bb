// The one function the window module (ostrel-window.so, built from this
// folder with Dear ImGui, GLFW and OpenGL) exports. The program loads the
// module only when the window is asked for (main/window_module.hpp), so that
// the command line maps none of the window's libraries.
//
//   auto* entry = reinterpret_cast<WindowEntry>(dlsym(module, kWindowEntryName));
//   const int status = entry();   // returns when the window has closed
#pragma once

extern "C" {
// Runs the window (run_window) until it closes; returns the exit status.
// No exception leaves it: program and module each have their own C++
// run-time, so one could not be caught on the other side.
int ostrel_window_main() noexcept;
}

namespace ostrel {

using WindowEntry = decltype(&ostrel_window_main);
inline constexpr const char* kWindowEntryName = "ostrel_window_main";

}  // namespace ostrel
