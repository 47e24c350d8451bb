#include "main/entry.hpp"
#include "main/session.hpp"
#include "ui/window.hpp"

int main(int argc, char** argv) {
  return ostrel::run_entry(argc, argv,
                           {.window = [] { ostrel::run_window(); },
                            .command_line = ostrel::run_cli_session});
}
