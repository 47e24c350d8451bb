// Built only into the window module; everything else in it stays hidden
// (window_module.map).
#include "ui/window_entry.hpp"

#include "ui/window.hpp"

extern "C" int ostrel_window_main() noexcept {
  ostrel::run_window();
  return 0;
}
