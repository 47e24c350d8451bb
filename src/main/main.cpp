#include "main/entry.hpp"
#include "main/session.hpp"

int main(int argc, char** argv) {
  return ostrel::run_entry(argc, argv, {.window = {}, .command_line = ostrel::run_cli_session});
}
