// How the shell starts and keeps its core: the argument vector and the
// environment of the child, the spawn itself (clean signal mask and
// dispositions, no inherited descriptors), the core's log file, the choice
// of the core binary, and launch generations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::shell {

struct LaunchSpec {
  std::string executable;
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::vector<std::string> envp;  // "NAME=value"
};

// "--headless" "--platform" "linux" "--ui-addr" "127.0.0.1:0"
// "--ready-file" <path> "--watch-parent", in this order.
std::vector<std::string> CoreArguments(const std::string& ready_file);

// The shell's environment without any OMBRIX_* entry (and without entries
// that are not NAME=value), followed by `set` in its order.
std::vector<std::string> CoreEnvironment(const std::vector<std::string>& parent_env,
                                         const std::vector<std::pair<std::string, std::string>>& set);

// The current process's environment as a list.
std::vector<std::string> CurrentEnvironment();

LaunchSpec MakeLaunchSpec(const std::string& core_path, const std::string& ready_file,
                          const std::vector<std::string>& parent_env, const std::string& shell_path);

// Starts the child: signal mask empty and every signal at its default, stdin
// from /dev/null, stdout and stderr on log_fd (inherited when log_fd < 0),
// every other descriptor closed.
base::Result<pid_t> SpawnChild(const LaunchSpec& spec, int log_fd);

// The core binary: OMBRIX_DESKTOP_CORE when set (an absolute path to a
// regular executable file owned by root or by uid; anything else is an
// error), else "ombrix-core" beside the shell's own executable.
base::Result<std::string> ResolveCorePath(const char* env_value, const std::string& shell_path, uid_t uid);

inline constexpr uint64_t kLogTrimAbove = 2 * 1024 * 1024;
inline constexpr uint64_t kLogKeepTail = 512 * 1024;

// The core log's directory: $XDG_STATE_HOME/Ombrix, or ~/.local/state/Ombrix
// when XDG_STATE_HOME is unset or not absolute.
std::string CoreLogDir(const char* xdg_state_home, const char* home);

// Opens dir/core.log for appending: the directory is created 0700 (an
// existing one of this user is set to 0700, one that is a link or someone
// else's is refused), the file is opened without following links, must be
// this user's regular file and is set to 0600. A file larger than 2 MiB is
// first cut to its last 512 KiB, read from its tail only.
base::Result<int> OpenCoreLog(const std::string& dir, uid_t uid);

// Exit events of a core carry the generation of its launch: only the
// current generation's first exit is reported; quitting reports none.
class LaunchGenerations {
 public:
  enum class Exit { kReport, kStale, kDuplicate, kQuitting };
  uint64_t Begin() {
    reported_ = false;
    return ++current_;
  }
  uint64_t current() const { return current_; }
  void SetQuitting() { quitting_ = true; }
  bool quitting() const { return quitting_; }
  Exit OnExit(uint64_t generation) {
    if (generation != current_) return Exit::kStale;
    if (quitting_) return Exit::kQuitting;
    if (reported_) return Exit::kDuplicate;
    reported_ = true;
    return Exit::kReport;
  }

 private:
  uint64_t current_ = 0;
  bool reported_ = false;
  bool quitting_ = false;
};

}  // namespace ombrix::shell
