// Host platform services of the service core: the single-instance lock, the
// standard directories, default device names, opening the browser, keeping
// the machine awake, thread and process priority, and starting at login.
// One header; the implementation for each host system lives in linux/ or
// macos/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "profile/platform_kind.h"

namespace ombrix::platform {

// Result of AcquireSingleInstance.
struct SingleInstance {
  // Releases the lock and closes the file the first time it is called; later
  // calls do nothing. Never empty, safe from any thread.
  std::function<void()> release;
  // Another process holds the lock: the caller should not run.
  bool held_by_another = false;
  // Why the process runs without the lock (empty when it holds it or when
  // another process does): the directory or file could not be used safely.
  std::string warning;
};

// Takes the per-user single-instance lock "<sanitized name>.lock" in
// DefaultLockDir(). Only "another process holds it" counts as held; any
// other failure (directory not ours, writable by others, a symbolic link,
// locking unsupported...) means running without the lock.
SingleInstance AcquireSingleInstance(std::string_view name);
// Same, in a given directory (tests, and callers with their own place).
SingleInstance AcquireSingleInstanceIn(const std::string& dir, std::string_view name);

// Keeps A-Z a-z 0-9 - . _, replaces every other character with "_", strips
// leading and trailing ". _ -"; "ombrix" when nothing is left.
std::string SanitizeLockName(std::string_view name);

// The user's home directory ($HOME, else the password database); empty when
// unknown.
std::string HomeDir();

// Linux: $XDG_CONFIG_HOME/Ombrix, default ~/.config/Ombrix. macOS:
// ~/Library/Application Support/Ombrix. Fails without a home directory.
base::Result<std::string> DefaultConfigDir();
// Linux: $XDG_STATE_HOME/Ombrix, default ~/.local/state/Ombrix. macOS:
// ~/Library/Logs/Ombrix. Without a home: $TMPDIR (or /tmp)/Ombrix/Logs.
std::string DefaultLogDir();
// Linux: $XDG_RUNTIME_DIR/Ombrix when set, else $XDG_CACHE_HOME/Ombrix
// (default ~/.cache/Ombrix). macOS: ~/Library/Caches/Ombrix. Without
// either: $TMPDIR (or /tmp)/Ombrix.
std::string DefaultLockDir();

// The machine's host name with a ".local" suffix removed and trimmed; empty
// when that leaves nothing or "localhost".
std::string HostDisplayName();
std::string CleanHostName(std::string_view raw);

// OMBRIX_NAME (trimmed) when set, else HostDisplayName(), else the name of
// the platform kind (CurrentPlatform() for kUnknown).
std::string DefaultDeviceNameForPlatform(profile::Platform platform);
// The same rule over given inputs.
std::string DeviceNameFrom(std::string_view name_env, std::string_view raw_host,
                           profile::Platform platform);

// Starts the system's URL opener (Linux: xdg-open; macOS: open) with the URL
// as its only argument and returns at once; the error is that of starting it.
// Only http:// and https:// URLs are opened.
base::Status OpenBrowser(std::string_view url);

// ---- Keeping the machine awake and the media threads unthrottled ----

// Makes sure one keep-awake holder runs while the relay runs (Linux: a
// child `systemd-inhibit --what=sleep:idle --mode=block` that dies with this
// process; macOS: caffeinate -w <pid>). Raises the process first
// (ombr_elevate_process_qos). Does nothing, silently, where the service is
// missing (no logind, no systemd-inhibit). Safe from any thread.
void PreventSleep();
// Ends the holder and returns once it is gone. Without one, does nothing.
void AllowSleep();

// Raises the whole process out of any throttled state; results are ignored.
// Linux: timer slack 1 ns on the calling thread (threads it starts later
// inherit it), best-effort I/O priority 0 and nice 0 on every thread when
// the current nice is worse and lowering it is allowed. No real-time
// scheduling classes.
void ombr_elevate_process_qos();
// Raises the calling thread (Linux: timer slack 1 ns, best-effort I/O
// priority 0, nice 0 when allowed).
void ombr_pin_thread_qos();
// For a task that receives or pumps media: raises the thread it runs on
// (ombr_pin_thread_qos) and returns the undo operation to call when the task
// ends. A std::jthread already keeps its task on one thread, so the undo
// only lifts that binding where the system has one; the raise stays.
std::function<void()> PinRealtimeThread();

// ---- Starting at login ----

// What the running core was started with that a login start must repeat, so
// that it brings up the same relay: registered once at start-up.
struct CoreLaunchOptions {
  std::string executable;      // absolute path of the core; empty: this process's
  std::string config_dir;      // --config-dir (made absolute), empty when not given
  int port = 0;                // --port when 1-65535, else 0
  std::string bind_interface;  // --bind-interface, empty when not given
  bool lan_ui = false;         // --lan-ui
};
void SetRunningCoreOptions(CoreLaunchOptions options);

// Whether the relay starts at the next login. Linux: the XDG autostart
// entry $XDG_CONFIG_HOME/autostart/ombrix.desktop (non-empty file), or the
// systemd user unit $XDG_CONFIG_HOME/systemd/user/ombrix.service (non-empty)
// with its default.target.wants link. macOS: the launch agent's plist.
bool GetAutoStart();
// Linux: inside the desktop application (OMBRIX_APP_BUNDLE names its
// executable) an autostart entry that starts it minimised; a core on its own
// gets a systemd user unit, enabled with `systemctl --user enable`, when a
// user manager runs, else an autostart entry that starts it headless. Both
// carry the running core's options. Disabling removes every form; a missing
// file is no error. Files are written through a temporary file and a rename.
base::Status SetAutoStart(bool enabled);

}  // namespace ombrix::platform
