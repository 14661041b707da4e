// The POSIX parts of the host services, the same on Linux and macOS: the
// home directory, the flock-based instance lock in a checked per-user
// directory, and launching the system's URL opener without a shell.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

}  // namespace

namespace internal {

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
      // The opener starts clean: no blocked signals (the core blocks
      // SIGINT/SIGTERM in every thread), default dispositions, and no
      // descriptor of the core beyond /dev/null on 0, 1 and 2 (sockets and
      // files of the relay and console must not live on in a browser).
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
      int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        for (int fd = 0; fd <= 2; fd++) ::dup2(devnull, fd);  // dup2 clears close-on-exec
      }
      long maxfd = ::sysconf(_SC_OPEN_MAX);
      if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
      for (int fd = 3; fd < maxfd; fd++) {
        if (fd != pipefd[1]) ::close(fd);  // the pipe is close-on-exec already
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
