// The repair at every start: what processes that are gone left behind in
// this network namespace, put back from their crash records.
//
//   if (auto line = repair_after_crashes("/var/lib/ostrel", ResolverFiles{}, kill_switch)) log(*line);
//
// Only records whose process is certainly gone (and that were written in
// this network namespace) are repaired, so two live processes never undo
// each other's work. The folder is locked while a repair runs. A record is
// never read through a link, its resolver files are the program's own (the
// record names none), and every route or rule is deleted only while it is
// still exactly as this program makes it.
#pragma once

#include <optional>
#include <string>

#include "route/resolver.hpp"

namespace ostrel {

// Repairs and removes the records of gone processes. Returns one line saying
// what was repaired, or none when there was nothing to do. A folder that
// someone but root (or this user) owns or could write is not read at all:
// "crash records not read: cannot use {folder}: writable by others".
//
// A kill switch such a process left stays in place when this start asks for
// the switch again (keep_kill_switch), so no gap opens before this run's own
// replaces it; its record is then kept, naming only the switch, for a later
// start to settle. Otherwise the table goes. A table that a live ostrel of
// this network namespace holds is never touched.
std::optional<std::string> repair_after_crashes(const std::string& folder,
                                                const ResolverFiles& files = {},
                                                bool keep_kill_switch = false);

}  // namespace ostrel
