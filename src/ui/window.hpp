// The desktop window: opened on the main thread, drawn only when something
// changes, and closed only once the connection's teardown has finished.
#pragma once

#include "ui/gui_app.hpp"
#include "ui/theme.hpp"

namespace ostrel {

inline constexpr const char* kWindowTitle = "Quillane VPN";
inline constexpr int kWindowWidth = 400, kWindowHeight = 520;        // logical pixels
inline constexpr int kWindowMinWidth = 380, kWindowMinHeight = 460;  // logical pixels

// Opens the window and runs it until it is closed. Returns at once, without
// a message, when no window can be opened (no display, no OpenGL).
void run_window();
void run_window(ConnectBackend backend);

// One frame: copies the shared state, draws the screen of the state inside
// a panel covering the window, and asks for the redraws the screen needs.
// Runs between the toolkit's NewFrame and Render.
void draw_frame(GuiApp& app, Ui& ui);

}  // namespace ostrel
