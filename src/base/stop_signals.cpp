/*
 * Installs one handler for four signals under a mask of all four, filled before the first
 * sigaction, so that none interrupts another's run on the same thread.
 */
#include "base/stop_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace ostrel {

void on_stop_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

}  // namespace ostrel
