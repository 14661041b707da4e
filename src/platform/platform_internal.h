// Pieces shared by the host-system implementations of platform.h.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

// The first executable `name` in the absolute directories of $PATH (default
// /usr/local/bin:/usr/bin:/bin); empty when there is none.
std::string FindExecutable(std::string_view name);

// In a freshly forked child, before exec (async-signal-safe calls only):
// every signal back to its default action, an empty signal mask (the core
// blocks SIGINT/SIGTERM in all its threads, and a mask survives exec), and
// every descriptor from 3 up closed except `keep` (-1: none). `max_fd` is
// the limit to close up to where close_range is missing, read before fork.
void ResetChildState(int keep, int max_fd);

// Runs exe with argv (argv[0] included) with the same clean child state,
// stdio on /dev/null, and waits at most timeout_ms for it (then kills it).
// Returns its exit status (128 + signal when killed by one).
base::Result<int> RunAndWait(const std::string& exe, const std::vector<std::string>& argv,
                             int timeout_ms);

// Linux directories shared by the directory and login-start code: an XDG
// variable when it holds an absolute path, else home + fallback; empty
// without either.
std::string XDGOrHome(const char* var, const char* fallback);
std::string XDGDir(const char* var);

// The arguments of the Linux keep-awake holder (argv[0] "systemd-inhibit").
std::vector<std::string> InhibitorArgs();

// The keep-awake holder: one child process running `exe` with `argv`
// (argv[0] included) that never outlives this process. The child is forked
// by a waiting task of its own (on Linux a parent-death signal is tied to the
// forking thread, so that thread lives exactly as long as the child), starts
// with a clean signal state, no inherited descriptors and stdio on
// /dev/null, gets SIGKILL when its parent goes, and is waited for and killed
// through a pidfd on Linux (no pid-reuse race).
class KeepAwake {
 public:
  KeepAwake(std::string exe, std::vector<std::string> argv);
  ~KeepAwake();  // ends the holder
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Makes sure the holder runs: nothing when it still runs, a new one when
  // there was none or it has ended. A holder that cannot start is silently
  // left out.
  void Prevent();
  // Kills the holder and returns once its end has been seen.
  void Allow();
  // The running holder's process id, 0 without one (tests).
  pid_t holder_pid();

  struct Holder;

 private:
  std::string exe_;
  std::vector<std::string> argv_;
  std::mutex mu_;  // guards holder_; taken before a Holder's own lock
  std::shared_ptr<Holder> holder_;
};

}  // namespace ombrix::platform::internal
