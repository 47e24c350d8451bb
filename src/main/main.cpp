#include <malloc.h>

#include "main/entry.hpp"
#include "main/session.hpp"
#include "main/status_command.hpp"
#include "main/window_module.hpp"
#include "service/daemon.hpp"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (a long reply, a long peer list) come straight
  // from the kernel and go back to it when freed: without a fixed threshold
  // the allocator raises it after the first such block, and a 16 MiB list
  // would leave its memory in the process for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return ostrel::run_entry(argc, argv,
                           {.window = ostrel::run_window_module,
                            .command_line = ostrel::run_cli_session,
                            .status = [](bool json) { return ostrel::run_status_command(json); },
                            .daemon = ostrel::service::run_daemon});
}
