#include "main/entry.hpp"
#include "main/session.hpp"
#include "main/window_module.hpp"

int main(int argc, char** argv) {
  return ostrel::run_entry(argc, argv,
                           {.window = ostrel::run_window_module,
                            .command_line = ostrel::run_cli_session});
}
