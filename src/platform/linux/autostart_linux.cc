// Starting at login on Linux: an XDG autostart entry for desktop sessions
// (the desktop application, or a core where no user manager runs) or a
// systemd user unit for a core on its own. Both repeat the options the
// running core was started with, so the next login brings up the same relay
// (same configuration directory, port and interface).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "platform/autostart_text.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace ombrix::platform {
namespace {

constexpr int kSystemctlTimeoutMs = 15000;

std::mutex g_mu;  // guards g_options
CoreLaunchOptions g_options;

std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::OkStatus();
  return base::Err(path + ": " + std::strerror(errno));
}

struct Places {
  std::string desktop_entry;  // .../autostart/ombrix.desktop
  std::string unit;           // .../systemd/user/ombrix.service
  std::string wants_link;     // .../systemd/user/default.target.wants/ombrix.service
};

base::Result<Places> LoginPlaces() {
  std::string cfg = internal::XDGOrHome("XDG_CONFIG_HOME", ".config");
  if (cfg.empty()) return base::Err("无法定位当前用户主目录");
  Places p;
  p.desktop_entry = base::JoinPath(base::JoinPath(cfg, "autostart"), autostart::kDesktopFileName);
  std::string user = base::JoinPath(base::JoinPath(cfg, "systemd"), "user");
  p.unit = base::JoinPath(user, autostart::kUserUnitName);
  p.wants_link =
      base::JoinPath(base::JoinPath(user, "default.target.wants"), autostart::kUserUnitName);
  return p;
}

// A user manager listens on $XDG_RUNTIME_DIR/systemd/private while it runs.
bool UserManagerRuns() {
  std::string rt = internal::XDGDir("XDG_RUNTIME_DIR");
  return !rt.empty() && Exists(base::JoinPath(base::JoinPath(rt, "systemd"), "private"));
}

base::Status RunSystemctl(const std::string& verb) {
  std::string exe = internal::FindExecutable("systemctl");
  if (exe.empty()) return base::Err("exec: \"systemctl\": executable file not found in $PATH");
  base::Result<int> rc =
      internal::RunAndWait(exe, {"systemctl", "--user", verb, autostart::kUserUnitName},
                           kSystemctlTimeoutMs);
  if (!rc.ok()) return rc.error();
  if (*rc != 0)
    return base::Err("systemctl --user " + verb + " " + autostart::kUserUnitName + " 失败（状态 " +
                     std::to_string(*rc) + "）");
  return base::OkStatus();
}

base::Status WriteLoginFile(const std::string& path, const std::string& text,
                            const char* temp_prefix) {
  base::Status made = base::MakeDirs(base::DirName(path), 0755);
  if (!made.ok()) return made;
  return base::WriteFileAtomic(path, text, 0644, temp_prefix);
}

// Removes the unit and its enablement; the manager is told first when it
// runs (its answer does not matter: the files go either way).
base::Status RemoveUnit(const Places& p) {
  if (Exists(p.unit) || Exists(p.wants_link)) {
    if (UserManagerRuns()) (void)RunSystemctl("disable");
    base::Status st = RemoveIfPresent(p.wants_link);
    if (!st.ok()) return st;
    return RemoveIfPresent(p.unit);
  }
  return base::OkStatus();
}

CoreLaunchOptions CurrentOptions() {
  std::lock_guard<std::mutex> lock(g_mu);
  CoreLaunchOptions o = g_options;
  if (o.executable.empty()) o.executable = SelfExecutable();
  return o;
}

}  // namespace

void SetRunningCoreOptions(CoreLaunchOptions options) {
  std::error_code ec;
  if (!options.config_dir.empty()) {
    std::filesystem::path abs = std::filesystem::absolute(options.config_dir, ec);
    if (!ec) options.config_dir = abs.lexically_normal().string();
    while (options.config_dir.size() > 1 && options.config_dir.back() == '/')
      options.config_dir.pop_back();
  }
  if (options.port < 1 || options.port > 65535) options.port = 0;
  std::lock_guard<std::mutex> lock(g_mu);
  g_options = std::move(options);
}

bool GetAutoStart() {
  base::Result<Places> p = LoginPlaces();
  if (!p.ok()) return false;
  if (NonEmptyFile(p->desktop_entry)) return true;
  return NonEmptyFile(p->unit) && Exists(p->wants_link);
}

base::Status SetAutoStart(bool enabled) {
  base::Result<Places> p = LoginPlaces();
  if (!p.ok()) return p.error();
  static std::mutex set_mu;  // one change at a time
  std::lock_guard<std::mutex> lock(set_mu);

  if (!enabled) {
    base::Status st = RemoveIfPresent(p->desktop_entry);
    if (!st.ok()) return st;
    return RemoveUnit(*p);
  }

  // Inside the desktop application: start the application, minimised; it
  // starts its core itself.
  std::string app = base::Trim(std::getenv("OMBRIX_APP_BUNDLE") ? std::getenv("OMBRIX_APP_BUNDLE") : "");
  if (!app.empty()) {
    if (app[0] != '/') return base::Err("OMBRIX_APP_BUNDLE 不是绝对路径");
    base::Result<std::string> text = autostart::BuildAutostartDesktopEntry({app, "--minimized"});
    if (!text.ok()) return text.error();
    base::Status st = WriteLoginFile(p->desktop_entry, *text, autostart::kDesktopTempPrefix);
    if (!st.ok()) return st;
    return RemoveUnit(*p);
  }

  CoreLaunchOptions o = CurrentOptions();
  if (o.executable.empty()) return base::Err("无法确定 ombrix-core 的路径");
  std::vector<std::string> args = autostart::CoreHeadlessArgs(o);

  if (UserManagerRuns()) {
    base::Result<std::string> text = autostart::BuildSystemdUserUnit(args);
    if (!text.ok()) return text.error();
    base::Status st = WriteLoginFile(p->unit, *text, autostart::kUnitTempPrefix);
    if (!st.ok()) return st;
    st = RunSystemctl("enable");
    if (!st.ok()) {
      (void)RemoveIfPresent(p->wants_link);
      (void)RemoveIfPresent(p->unit);
      return st;
    }
    return RemoveIfPresent(p->desktop_entry);
  }

  // No user manager: a desktop session's autostart runs the core headless.
  base::Result<std::string> text = autostart::BuildAutostartDesktopEntry(args);
  if (!text.ok()) return text.error();
  base::Status st = WriteLoginFile(p->desktop_entry, *text, autostart::kDesktopTempPrefix);
  if (!st.ok()) return st;
  return RemoveUnit(*p);
}

}  // namespace ombrix::platform
