/*
 * Prepares and performs the launch of a child process: finding its binary, composing its arguments
 * and environment, opening its log and spawning it. The functions share no state of their own; the
 * caller passes results along, the resolved path into MakeLaunchSpec, then the LaunchSpec and the
 * log descriptor into SpawnChild. Failures come back as base::Result errors carrying a message,
 * except in log trimming, which gives up silently.
 */
#include "shell/logic/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace ombrix::shell {

// Port 0 in the address asks the kernel to pick a free port at bind time.
std::vector<std::string> CoreArguments(const std::string& ready_file) {
  return {"--headless", "--platform",   "linux",        "--ui-addr",
          "127.0.0.1:0", "--ready-file", ready_file,     "--watch-parent"};
}

std::vector<std::string> CoreEnvironment(const std::vector<std::string>& parent_env,
                                         const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (const std::string& e : parent_env) {
    size_t eq = e.find('=');
    // Drops entries with no '=' and those with an empty name, such as "=x".
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    if (base::StartsWith(name, "OMBRIX_")) continue;
    bool replaced = false;
    // A parent entry whose name is in `set` must go: both would otherwise be in the list with the
    // parent's first, and getenv normally returns the first match.
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (replaced) continue;
    out.push_back(e);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // `environ` itself can be null, for example after clearenv(), which gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

LaunchSpec MakeLaunchSpec(const std::string& core_path, const std::string& ready_file,
                          const std::vector<std::string>& parent_env, const std::string& shell_path) {
  LaunchSpec s;
  s.executable = core_path;
  s.argv.push_back(core_path);
  for (auto& a : CoreArguments(ready_file)) s.argv.push_back(std::move(a));
  // The core's login start launches the program named here: the shell.
  s.envp = CoreEnvironment(parent_env, {{"OMBRIX_APP_BUNDLE", shell_path}});
  return s;
}

base::Result<pid_t> SpawnChild(const LaunchSpec& spec, int log_fd) {
  std::vector<char*> argv;
  // These pointers borrow the strings inside `spec`, so it must stay unchanged until posix_spawn
  // returns. Both arrays need a closing null pointer.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // File actions run in the child in the order they are added. The log must be duplicated onto 1
  // and 2 before everything from 3 up is closed, or its descriptor would already be gone.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Err(std::strerror(rc));
  return pid;
}

base::Result<std::string> ResolveCorePath(const char* env_value, const std::string& shell_path, uid_t uid) {
  std::string path;
  // An empty value counts as unset, here and in the ownership check below.
  if (env_value != nullptr && *env_value != '\0') {
    path = env_value;
    if (path[0] != '/') return base::Err("OMBRIX_DESKTOP_CORE is not an absolute path: " + path);
  } else {
    path = base::JoinPath(base::DirName(shell_path), "ombrix-core");
  }
  struct stat st {};
  // stat follows links, so the type, mode and owner tested below are those of the link's target.
  if (stat(path.c_str(), &st) != 0) return base::Err("未找到可执行文件：" + path);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return base::Err("未找到可执行文件：" + path);
  // Only a path taken from the environment value is held to the owner and mode rules; the binary
  // beside the shell skips them. Mode 0775 fails here because 0775 & 022 is 020, while 0755
  // passes.
  if (env_value != nullptr && *env_value != '\0') {
    if (st.st_uid != 0 && st.st_uid != uid) {
      return base::Err("OMBRIX_DESKTOP_CORE is owned by another user: " + path);
    }
    if ((st.st_mode & 022) != 0) {
      return base::Err("OMBRIX_DESKTOP_CORE is writable by group or others: " + path);
    }
  }
  return path;
}

std::string CoreLogDir(const char* xdg_state_home, const char* home) {
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    return base::JoinPath(xdg_state_home, "Ombrix");
  }
  // A missing or relative home falls back to /tmp, giving /tmp/.local/state/Ombrix.
  std::string h = (home != nullptr && home[0] == '/') ? home : "/tmp";
  return base::JoinPath(base::JoinPath(h, ".local/state"), "Ombrix");
}

namespace {

base::Result<int> OpenLogFile(const std::string& path, uid_t uid) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return base::Err("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Checking the open descriptor rather than the path ensures the file examined is the one that
  // will be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    close(fd);
    return base::Err("refusing log file " + path);
  }
  // The mode given to open applies only to a newly created file and is narrowed by the umask, so
  // an existing file may still need correcting. The 07777 mask also catches setuid, setgid and
  // sticky bits.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    close(fd);
    return base::Err("cannot set mode of " + path);
  }
  return fd;
}

// Cuts the file to its last kLogKeepTail bytes when it is larger than
// kLogTrimAbove; reads only that tail. Any failure leaves it as it was.
void TrimLog(const std::string& path, uid_t uid) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer; the S_ISREG test
  // then rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      static_cast<uint64_t>(st.st_size) <= kLogTrimAbove) {
    close(fd);
    return;
  }
  std::string tail(kLogKeepTail, '\0');
  // Cannot go negative, since the size already exceeds kLogTrimAbove. A 3 MiB file gives 3145728 -
  // 524288 = 2621440. The cut is by bytes, so the kept text may begin mid-line.
  off_t from = st.st_size - static_cast<off_t>(kLogKeepTail);
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file here means the file shrank after fstat; the short tail is then discarded instead
    // of written back.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != tail.size()) return;
  (void)base::WriteFileAtomic(path, tail, 0600, ".core.log.");
}

}  // namespace

base::Result<int> OpenCoreLog(const std::string& dir, uid_t uid) {
  if (auto s = base::MakeDirs(dir, 0700); !s.ok()) return base::Err(s.error_text());
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISDIR even when it points to a
  // directory.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return base::Err("refusing log directory " + dir);
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return base::Err("cannot set mode of " + dir);
  }
  std::string path = base::JoinPath(dir, "core.log");
  // Trimming comes before the open so that the returned descriptor refers to the file as trimming
  // left it. The caller owns that descriptor.
  TrimLog(path, uid);
  return OpenLogFile(path, uid);
}

}  // namespace ombrix::shell
