/*
 * Turns environment variables into typed option defaults. The typed readers go through Lookup,
 * which folds an unset variable, a blank one and an empty lookup function into the same empty
 * string, so the caller's default applies to all three.
 */
#include "core/env.h"

#include <cstdlib>

#include "base/strings.h"
#include "core/flags.h"

namespace ombrix::core {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {
std::string Lookup(const EnvLookup& env, const std::string& name) {
  if (!env) return "";
  std::optional<std::string> v = env(name);
  return v ? base::Trim(*v) : std::string();
}
}  // namespace

std::string envString(const EnvLookup& env, const std::string& name, std::string_view def) {
  std::string v = Lookup(env, name);
  return v.empty() ? std::string(def) : v;
}

int64_t envInt(const EnvLookup& env, const std::string& name, int64_t def) {
  std::string v = Lookup(env, name);
  if (v.empty()) return def;
  // Always base 10, unlike integer flags: "010" gives 10 here, while "0x10" does not parse and
  // gives def.
  base::Result<int64_t> n = ParseGoDecimal(v);
  return n.ok() ? *n : def;
}

bool envBool(const EnvLookup& env, const std::string& name, bool def) {
  std::string v = base::ToLower(Lookup(env, name));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

}  // namespace ombrix::core
