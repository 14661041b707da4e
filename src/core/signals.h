// Process stop signals and the quit signal of the service life. SIGINT,
// SIGTERM and SIGHUP are blocked in every thread from the start of main and taken
// synchronously through a signalfd, so no work ever runs in a signal handler.
#pragma once

#include <atomic>

namespace ombrix::core {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call it first in main,
// before any thread exists, so every later thread inherits the mask.
// (Child processes inherit it too: whoever spawns one resets the mask.)
void BlockStopSignals();

// A one-shot signal that may be fired from any thread any number of times;
// only the first firing counts.
class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  void Fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }  // readable once fired

 private:
  std::atomic<bool> fired_{false};
  int fd_ = -1;
};

enum class StopReason { kSignal, kQuit, kError };

// Waits until SIGINT, SIGTERM or SIGHUP arrives or `quit` (may be null)
// fires. Afterwards the three signals are no longer taken by the program: pending
// ones are discarded and they are unblocked in the calling thread, so a
// second interrupt during shutdown ends the process the default way.
// *signo receives the signal number for kSignal.
StopReason WaitForStop(const QuitSignal* quit, int* signo);

}  // namespace ombrix::core
