// The POSIX parts of the host services, the same on Linux and macOS: the
// home directory, the flock-based instance lock in a checked per-user
// directory, launching the system's URL opener without a shell, and the
// keep-awake child that never outlives the core.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "base/file.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

extern char** environ;

namespace ombrix::platform {
namespace {

struct LockState {
  std::mutex mu;
  int fd = -1;
};

SingleInstance Unlocked(std::string warning, bool held = false) {
  SingleInstance r;
  r.release = [] {};
  r.held_by_another = held;
  r.warning = std::move(warning);
  return r;
}

int CloexecPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// The highest descriptor number worth closing in a child, read before fork.
int MaxFd() {
  struct rlimit rl;
  long m = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    m = static_cast<long>(rl.rlim_cur);
  if (m > 65536) m = 65536;
  return static_cast<int>(m);
}

void CloseFrom(int first, int last_incl, int max_fd) {
  if (first > last_incl) return;
#if defined(__linux__)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last_incl),
                0u) == 0)
    return;
#endif
  int end = last_incl < max_fd ? last_incl : max_fd - 1;
  for (int fd = first; fd <= end; fd++) ::close(fd);
}

}  // namespace

namespace internal {

void ResetChildState(int keep, int max_fd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; s++) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);  // fails harmlessly for reserved signals
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int kAll = 0x7FFFFFFF;
  if (keep >= 3) {
    CloseFrom(3, keep - 1, max_fd);
    CloseFrom(keep + 1, kAll, max_fd);
  } else {
    CloseFrom(3, kAll, max_fd);
  }
}

std::string FindExecutable(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  std::string path = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& d : base::Split(path, ':')) {
    if (d.empty() || d[0] != '/') continue;
    std::string cand = base::JoinPath(d, name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return "";
}

std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  std::string s = t ? base::Trim(t) : std::string();
  return s.empty() ? "/tmp" : s;
}

base::Status CheckBrowserURL(std::string_view url) {
  // The URL is handed over as one argument, never through a shell; only web
  // URLs, so that the text can neither be read as an option nor open a file.
  std::string u(url);
  std::string lower = base::ToLower(u);
  if (!base::StartsWith(lower, "http://") && !base::StartsWith(lower, "https://"))
    return base::Err("只能在浏览器中打开 http:// 或 https:// 地址");
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7F) return base::Err("地址包含控制字符");
  return base::OkStatus();
}

base::Status LaunchDetached(const std::string& exe, const char* argv0, const std::string& arg) {
  std::string u = arg;
  std::vector<char*> argv = {const_cast<char*>(argv0), u.data(), nullptr};
  int pipefd[2];
  if (CloexecPipe(pipefd) != 0) return base::Err(std::strerror(errno));
  const int max_fd = MaxFd();

  // Double fork: the opener is re-parented to init, so nobody has to reap it
  // and the caller returns without waiting for its outcome. The pipe tells
  // whether the exec itself succeeded.
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::Err(std::strerror(e));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    pid_t grand = ::fork();
    if (grand < 0) {
      int e = errno;
      ssize_t w = ::write(pipefd[1], &e, sizeof e);
      (void)w;
      ::_exit(1);
    }
    if (grand == 0) {
      ::setsid();
      // The opener must not inherit the core's blocked stop signals (it
      // could then never be interrupted) nor any descriptor it has open;
      // 0, 1 and 2 are /dev/null.
      ResetChildState(pipefd[1], max_fd);
      int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        for (int fd = 0; fd <= 2; fd++) ::dup2(devnull, fd);  // dup2 clears close-on-exec
      }
      ::execve(exe.c_str(), argv.data(), environ);
      int e = errno;
      ssize_t w = ::write(pipefd[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno))
    return base::Err("exec " + exe + ": " + std::strerror(exec_errno));
  return base::OkStatus();
}


base::Result<int> RunAndWait(const std::string& exe, const std::vector<std::string>& args,
                             int timeout_ms) {
  std::vector<std::string> argv_store = args;
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Err(std::strerror(errno));
  const int max_fd = MaxFd();
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ResetChildState(-1, max_fd);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int e = errno;
  ::close(devnull);
  if (child < 0) return base::Err(std::strerror(e));
  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) return base::Err(std::strerror(errno));
    if (waited >= timeout_ms) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return base::Err(exe + ": 超时");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// One holder child and the task that forked it and waits for its end.
struct KeepAwake::Holder {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool started = false;  // the fork/exec outcome is known
  pid_t pid = 0;         // 0 when the holder could not start
  int pidfd = -1;        // Linux: the holder's pidfd, -1 without one
  bool ended = false;    // its end was seen (and it may already be reaped)
  std::jthread waiter;
};

namespace {

#if defined(__linux__)
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
#endif

// The waiting task: forks the holder (so a parent-death signal, tied to the
// forking thread, fires only when this thread or the process ends), reports
// the outcome, and waits for the holder's end.
void RunHolder(const std::shared_ptr<KeepAwake::Holder>& h, const std::string& exe,
               const std::vector<std::string>& args) {
  auto report = [&](pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(h->mu);
    h->pid = pid;
    h->pidfd = pidfd;
    h->started = true;
    if (pid == 0) h->ended = true;
    h->cv.notify_all();
  };
  // Everything the child needs is prepared before fork: it may only make
  // async-signal-safe calls.
  std::vector<std::string> argv_store = args;
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int pipefd[2];
  if (devnull < 0 || CloexecPipe(pipefd) != 0) {
    if (devnull >= 0) ::close(devnull);
    report(0, -1);
    return;
  }
  const int max_fd = MaxFd();
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
#if defined(__linux__)
    // Ends with the core even when the core is killed with SIGKILL; and if
    // the core already went between fork and here, end now.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
#else
    (void)parent;
#endif
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ResetChildState(pipefd[1], max_fd);
    ::execve(exe.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t w = ::write(pipefd[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(devnull);
  ::close(pipefd[1]);
  if (child < 0) {
    ::close(pipefd[0]);
    report(0, -1);
    return;
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {  // exec failed: silent
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    report(0, -1);
    return;
  }
  int pidfd = -1;
#if defined(__linux__)
  pidfd = PidfdOpen(child);  // the child is not reaped yet: this is its pidfd
#endif
  report(child, pidfd);

#if defined(__linux__)
  if (pidfd >= 0) {
    siginfo_t si;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(h->mu);
    h->ended = true;
    return;
  }
#endif
  // Without a pidfd: wait without reaping, mark the end under the lock, and
  // only then reap, so a kill under the lock never hits a reused pid.
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->ended = true;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends a started holder and its waiting task.
void EndHolder(const std::shared_ptr<KeepAwake::Holder>& h) {
  {
    std::lock_guard<std::mutex> lock(h->mu);
    if (!h->ended && h->pid > 0) {
#if defined(__linux__)
      if (h->pidfd >= 0) {
        PidfdKill(h->pidfd, SIGKILL);
      } else {
        ::kill(h->pid, SIGKILL);
      }
#else
      ::kill(h->pid, SIGKILL);
#endif
    }
  }
  if (h->waiter.joinable()) h->waiter.join();
  if (h->pidfd >= 0) ::close(h->pidfd);
  h->pidfd = -1;
}

}  // namespace

KeepAwake::KeepAwake(std::string exe, std::vector<std::string> argv)
    : exe_(std::move(exe)), argv_(std::move(argv)) {}

KeepAwake::~KeepAwake() { Allow(); }

void KeepAwake::Prevent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (holder_) {
    {
      std::lock_guard<std::mutex> hl(holder_->mu);
      if (!holder_->ended) return;
    }
    EndHolder(holder_);  // ended already: only joins and closes
    holder_.reset();
  }
  auto h = std::make_shared<Holder>();
  h->waiter = std::jthread([h, exe = exe_, args = argv_] { RunHolder(h, exe, args); });
  bool ok;
  {
    std::unique_lock<std::mutex> hl(h->mu);
    h->cv.wait(hl, [&] { return h->started; });
    ok = h->pid > 0;
  }
  if (!ok) {
    EndHolder(h);
    return;
  }
  holder_ = std::move(h);
}

void KeepAwake::Allow() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = std::move(holder_);
    holder_.reset();
    if (!h) return;
    EndHolder(h);
  }
}

pid_t KeepAwake::holder_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!holder_) return 0;
  std::lock_guard<std::mutex> hl(holder_->mu);
  return holder_->ended ? 0 : holder_->pid;
}

}  // namespace internal

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && !base::Trim(h).empty()) return base::Trim(h);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] != '\0')
    return res->pw_dir;
  return "";
}

SingleInstance AcquireSingleInstance(std::string_view name) {
  return AcquireSingleInstanceIn(DefaultLockDir(), name);
}

SingleInstance AcquireSingleInstanceIn(const std::string& dir, std::string_view name) {
  base::Status made = base::MakeDirs(dir, 0755);
  if (!made.ok()) return Unlocked("无法创建单实例锁目录：" + made.error_text());
  // Open the directory itself without following a link, and check it on the
  // descriptor: it must be ours and not writable by anyone else, or another
  // user could hold or swap our lock.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Unlocked(dir + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dfd);
    return Unlocked(dir + ": 单实例锁目录不属于当前用户或可被他人写入");
  }
  std::string file = SanitizeLockName(name) + ".lock";
  int fd = ::openat(dfd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  int open_err = errno;
  ::close(dfd);
  if (fd < 0) return Unlocked(dir + "/" + file + ": " + std::strerror(open_err));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Unlocked(dir + "/" + file + ": 单实例锁文件无效");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Unlocked("", true);
    return Unlocked(dir + "/" + file + ": " + std::strerror(e));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;  // the lock holds whether or not the pid could be written
  }
  auto state = std::make_shared<LockState>();
  state->fd = fd;
  SingleInstance r;
  r.release = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->fd < 0) return;
    ::flock(state->fd, LOCK_UN);
    ::close(state->fd);
    state->fd = -1;
  };
  return r;
}

}  // namespace ombrix::platform
