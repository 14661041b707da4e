#include "core/signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace ombrix::core {
namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal (or a service manager's reload) stops the relay as
  // cleanly as a terminate request instead of killing it mid-save.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignal::QuitSignal() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

QuitSignal::~QuitSignal() {
  if (fd_ >= 0) close(fd_);
}

void QuitSignal::Fire() {
  bool expected = false;
  if (!fired_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
}

StopReason WaitForStop(const QuitSignal* quit, int* signo) {
  sigset_t set = StopSet();
  StopReason reason = StopReason::kError;
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd >= 0) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (quit != nullptr && quit->fd() >= 0) {
      fds[1].fd = quit->fd();
      n = 2;
    }
    for (;;) {
      if (quit != nullptr && quit->fired()) {
        reason = StopReason::kQuit;
        break;
      }
      int r = poll(fds, n, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (signo != nullptr) *signo = static_cast<int>(info.ssi_signo);
          reason = StopReason::kSignal;
          break;
        }
      }
      if (n == 2 && (fds[1].revents & POLLIN)) {
        reason = StopReason::kQuit;
        break;
      }
    }
    close(sfd);
  } else {
    // No signalfd: wait synchronously (the quit signal is not watched).
    int s = 0;
    if (sigwait(&set, &s) == 0) {
      if (signo != nullptr) *signo = s;
      reason = StopReason::kSignal;
    }
  }
  // Stop taking the signals: discard pending ones, then unblock them here so
  // a second interrupt during shutdown ends the process the default way.
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return reason;
}

}  // namespace ombrix::core
