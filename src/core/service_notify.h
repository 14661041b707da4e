// Tells a service manager (systemd, Type=notify) where the core stands:
// READY once the relay listens, STOPPING when the orderly stop begins, and
// WATCHDOG keep-alives at half the interval the manager asked for
// (WATCHDOG_USEC). Without NOTIFY_SOCKET every call does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrix::core {

class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier();  // ends the keep-alive task
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1 with this process as the main pid; starts the keep-alive task
  // when the manager asked for a watchdog.
  void Ready();
  // STOPPING=1. Keep-alives go on until the notifier is destroyed, so a
  // slow stop is not taken for a hang.
  void Stopping();

  // The keep-alive interval for a WATCHDOG_USEC value (half of it), zero
  // when none is asked for.
  static std::chrono::microseconds KeepAliveInterval(uint64_t watchdog_usec);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread keepalive_;
};

}  // namespace ombrix::core
