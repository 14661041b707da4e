// Host platform services of the service core: the single-instance lock, the
// standard directories, default device names and opening the browser. One
// header; the implementation for each host system lives in linux/ or macos/.
#pragma once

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

}  // namespace ombrix::platform
