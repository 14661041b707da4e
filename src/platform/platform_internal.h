// Pieces shared by the host-system implementations of platform.h.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::platform::internal {

// $TMPDIR (trimmed) or "/tmp".
std::string TempBase();
// Only web URLs without control characters may go to the system's opener.
base::Status CheckBrowserURL(std::string_view url);
// Starts exe with argv {argv0, arg} fully detached (double fork, so nobody
// has to reap it) and returns once the exec is known to have succeeded or
// failed; the opener's own outcome is not awaited.
base::Status LaunchDetached(const std::string& exe, const char* argv0, const std::string& arg);

}  // namespace ombrix::platform::internal
