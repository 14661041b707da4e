// `ombrix-core --diagnose [--json]`: the relay itself on a run that answers
// no phone — it binds the relay port, makes its own full endpoint refresh
// (STUN over that socket, the router mapping), reads its topic once on the
// signal servers of the effective setting, scans for consoles — and prints
// the stages (LAN, IPv6, STUN, router mapping, double NAT / CGNAT, signal
// servers and clock offset, consoles) with the relay's own health
// evaluation, the one the console shows.
#pragma once

#include <string>

#include "core/options.h"

namespace ombrix::core {

// Runs the check and writes the report (or one JSON object) to standard
// output. 0 when phones can reach the relay from outside, 1 when not, 2 when
// the check itself could not run (configuration unreadable, port in use).
// Leaves nothing behind: no mapping, no saved port, no log file lines.
int RunDiagnose(const Options& o);

}  // namespace ombrix::core
