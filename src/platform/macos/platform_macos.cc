// Host services on macOS: the ~/Library folders and the system's "open".
#include <string>

#include "base/file.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace ombrix::platform {
namespace {

constexpr const char* kAppDir = "Ombrix";

// ~/Library/<sub>/Ombrix; empty without a home directory.
std::string LibraryDir(const char* sub) {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(base::JoinPath(base::JoinPath(home, "Library"), sub), kAppDir);
}

}  // namespace

base::Result<std::string> DefaultConfigDir() {
  std::string d = LibraryDir("Application Support");
  if (d.empty()) return base::Err("无法确定用户主目录");
  return d;
}

std::string DefaultLogDir() {
  std::string d = LibraryDir("Logs");
  if (!d.empty()) return d;
  return base::JoinPath(base::JoinPath(internal::TempBase(), kAppDir), "Logs");
}

std::string DefaultLockDir() {
  std::string d = LibraryDir("Caches");
  if (!d.empty()) return d;
  return base::JoinPath(internal::TempBase(), kAppDir);
}

base::Status OpenBrowser(std::string_view url) {
  base::Status ok = internal::CheckBrowserURL(url);
  if (!ok.ok()) return ok;
  return internal::LaunchDetached("/usr/bin/open", "open", std::string(url));
}

}  // namespace ombrix::platform
