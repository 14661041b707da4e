// Host services on Linux: XDG base directories and xdg-open.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace ombrix::platform {
namespace {

constexpr const char* kAppDir = "Ombrix";

}  // namespace

namespace internal {

// An XDG variable counts only when it holds an absolute path.
std::string XDGDir(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return "";
  std::string s = base::Trim(v);
  if (s.empty() || s[0] != '/') return "";
  return s;
}

// $VAR, else home + fallback; empty without either.
std::string XDGOrHome(const char* var, const char* fallback) {
  std::string d = XDGDir(var);
  if (!d.empty()) return d;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, fallback);
}

}  // namespace internal

using internal::XDGDir;
using internal::XDGOrHome;

base::Result<std::string> DefaultConfigDir() {
  std::string d = XDGOrHome("XDG_CONFIG_HOME", ".config");
  if (d.empty()) return base::Err("无法确定用户主目录");
  return base::JoinPath(d, kAppDir);
}

std::string DefaultLogDir() {
  std::string d = XDGOrHome("XDG_STATE_HOME", ".local/state");
  if (!d.empty()) return base::JoinPath(d, kAppDir);
  return base::JoinPath(base::JoinPath(internal::TempBase(), kAppDir), "Logs");
}

std::string DefaultLockDir() {
  std::string d = XDGDir("XDG_RUNTIME_DIR");
  if (d.empty()) d = XDGOrHome("XDG_CACHE_HOME", ".cache");
  if (d.empty()) d = internal::TempBase();
  return base::JoinPath(d, kAppDir);
}

base::Status OpenBrowser(std::string_view url) {
  base::Status ok = internal::CheckBrowserURL(url);
  if (!ok.ok()) return ok;
  // Resolved here, before any fork: the child may only make
  // async-signal-safe calls.
  std::string exe = internal::FindExecutable("xdg-open");
  if (exe.empty()) return base::Err("exec: \"xdg-open\": executable file not found in $PATH");
  return internal::LaunchDetached(exe, "xdg-open", std::string(url));
}

}  // namespace ombrix::platform
