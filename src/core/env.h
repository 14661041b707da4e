// Environment defaults for command-line options: every OMBRIX_* variable is
// read trimmed, and an empty value counts as unset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::core {

// Looks up one environment variable; nullopt when it is not set. Tests pass
// a table instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// The trimmed value; empty (or unset) gives def.
std::string envString(const EnvLookup& env, const std::string& name, std::string_view def);
// The trimmed value as a signed decimal integer (leading + or - accepted);
// empty or unparsable (including out of the 64-bit range) gives def.
int64_t envInt(const EnvLookup& env, const std::string& name, int64_t def);
// Trimmed and lower-cased: 1/true/yes/on -> true, 0/false/no/off -> false;
// anything else, including empty, gives def.
bool envBool(const EnvLookup& env, const std::string& name, bool def);

}  // namespace ombrix::core
