// The signals that stop a program of ostrel's: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT, so that a closed terminal and Ctrl-\ stop like Ctrl-C.
//
//   ShutdownFlag g_stop;
//   extern "C" void request_stop(int) { g_stop.store(true); }
//   on_stop_signals(request_stop);
#pragma once

namespace ostrel {

// Installs `handler` for the four (each blocked while it runs, interrupted
// calls restarted).
void on_stop_signals(void (*handler)(int));

}  // namespace ostrel
