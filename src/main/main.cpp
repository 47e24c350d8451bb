#include "main/entry.hpp"
#include "main/session.hpp"
#include "main/status_command.hpp"
#include "main/window_module.hpp"

int main(int argc, char** argv) {
  return ostrel::run_entry(argc, argv,
                           {.window = ostrel::run_window_module,
                            .command_line = ostrel::run_cli_session,
                            .status = [](bool json) { return ostrel::run_status_command(json); }});
}
