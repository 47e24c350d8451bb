// The desktop window: opened on the main thread, drawn only when something
// changes, and closed only once the connection's teardown has finished.
#pragma once

#include "ui/gui_app.hpp"
#include "ui/theme.hpp"

namespace ostrel {

inline constexpr const char* kWindowTitle = "Quillane VPN";
inline constexpr int kWindowWidth = 400, kWindowHeight = 520;        // logical pixels
inline constexpr int kWindowMinWidth = 380, kWindowMinHeight = 460;  // logical pixels

// What to use when the window cannot open.
inline constexpr const char* kWithoutWindow =
    "without a window, connect from the command line: ostrel -s SERVER -t TOKEN (ostrel --help "
    "lists the options)";

// Opens the window and runs it until it is closed. When no window can be
// opened (no display, no OpenGL) it writes one line to standard error,
// "ostrel: cannot open the window: {cause}; {kWithoutWindow}", and returns.
void run_window();
void run_window(ConnectBackend backend);

// One frame: copies the shared state, draws the screen of the state inside
// a panel covering the window, and asks for the redraws the screen needs.
// Runs between the toolkit's NewFrame and Render; returns what a click asked
// for, to be taken after the frame (take_action), never inside it.
[[nodiscard]] WindowAction draw_frame(GuiApp& app, Ui& ui);

}  // namespace ostrel
