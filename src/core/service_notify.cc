/*
 * Reports readiness, stopping and watchdog keep-alives through sd_notify on Linux and does nothing
 * on other platforms. Ready starts the keep-alive thread if a watchdog is enabled, and the
 * destructor ends it. Stopping leaves that thread running.
 */
#include "core/service_notify.h"

#include <cstdint>
#include <unistd.h>

#if defined(__linux__)
#include <systemd/sd-daemon.h>
#endif

namespace ombrix::core {
namespace {

void Notify([[maybe_unused]] const char* state) {
#if defined(__linux__)
  (void)::sd_notify(0, state);
#endif
}

}  // namespace

std::chrono::microseconds ServiceNotifier::KeepAliveInterval(uint64_t watchdog_usec) {
  // Integer division turns 1 into 0, which Ready treats as no watchdog.
  return std::chrono::microseconds(watchdog_usec / 2);
}

ServiceNotifier::~ServiceNotifier() {
  if (keepalive_.joinable()) {
    keepalive_.request_stop();
    cv_.notify_all();
    // The thread uses mu_ and cv_, so it must finish before they are destroyed.
    keepalive_.join();
  }
}

void ServiceNotifier::Ready() {
  Notify("READY=1");
#if defined(__linux__)
  uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID (if set) is ours.
  if (::sd_watchdog_enabled(0, &usec) <= 0) return;
  std::chrono::microseconds every = KeepAliveInterval(usec);
  // A repeated Ready does not start a second thread.
  if (every.count() <= 0 || keepalive_.joinable()) return;
  keepalive_ = std::jthread([this, every](std::stop_token st) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!st.stop_requested()) {
      Notify("WATCHDOG=1");
      // The predicate stays false, so only the elapsed interval or a stop request ends the wait,
      // not a spurious wakeup.
      cv_.wait_for(lock, st, every, [] { return false; });
    }
  });
#endif
}

void ServiceNotifier::Stopping() { Notify("STOPPING=1"); }

}  // namespace ombrix::core
