// `ombrix-core --diagnose [--json]`: one endpoint check of this machine as
// the relay would make it (LAN, IPv6, STUN over the relay port, the router
// mapping, double NAT / CGNAT, the signal setting, the consoles), judged by
// the health evaluation the console shows, printed as a staged report.
#pragma once

#include <string>

#include "core/options.h"

namespace ombrix::core {

// Runs the check and writes the report (or one JSON object) to standard
// output. 0 when phones can reach the relay from outside, 1 when not, 2 when
// the check itself could not run (configuration unreadable, port in use).
int RunDiagnose(const Options& o);

}  // namespace ombrix::core
