#pragma once

namespace ostrel {

// The program: ignores SIGPIPE, chooses the front end and runs it; returns
// the exit status.
int run_entry(int argc, char** argv);

}  // namespace ostrel
