// The maintenance task's schedule and its hooks. Every 15 s a tick decides
// what runs (MaintenanceSchedule::next): with no session the light address
// check, and once a minute an endpoint refresh; with sessions only the
// light binding sync (every fourth tick); in every case the renewal of the
// router mapping when half its lease is near, and a republish of the host
// advertisement when none succeeded for six hours. A retired socket
// triggers a recovery after 2, 4, 8, 15, 15 ... s while it stays broken.
// Console scans keep a cadence of their own (ConsoleDiscovery).
//
// RelayServer::maintenanceLoop and maintenanceTick (maintenance.cc) carry
// the plan out; the schedule itself is pure so it is tested tick by tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace ombrix::relay {

inline constexpr base::Duration kMaintenanceTick = std::chrono::seconds(15);
inline constexpr base::Duration kRepublishInterval = std::chrono::hours(6);
inline constexpr base::Duration kFirstRecoveryDelay = std::chrono::seconds(2);
inline constexpr base::Duration kMaxRecoveryDelay = std::chrono::seconds(15);

// What the tick sees.
struct tickInputs {
  int sessions = 0;
  bool recoveryPending = false;  // a relay socket was retired since the last tick
  bool ipv4Broken = false;       // no open IPv4 relay socket
  bool renewalDue = false;       // the router mapping reached its renewal time
  bool republishDue = false;     // see Maintenance::republishDue
};

// What the tick does, in this order.
struct tickPlan {
  bool forcedRefresh = false;   // full endpoint refresh with force
  bool lightCheck = false;      // compare addresses; refresh when they changed
  bool refresh = false;         // endpoint refresh without force
  bool lightSync = false;       // light binding sync (sessions exist)
  bool renewMapping = false;    // one exchange with the router
  bool republish = false;       // forced host advertisement
  friend bool operator==(const tickPlan&, const tickPlan&) = default;
};

class MaintenanceSchedule {
 public:
  // The plan of the next tick (the counter goes up by one first).
  tickPlan next(const tickInputs& in);
  uint64_t ticks() const { return n_; }

  // The wait before handling a recovery signal.
  base::Duration recoveryDelay() const { return delay_; }
  // After a recovery attempt: back to 2 s when the IPv4 socket is open,
  // else twice as long, at most 15 s.
  void recoveryDone(bool ipv4Open);

 private:
  uint64_t n_ = 0;
  base::Duration delay_ = kFirstRecoveryDelay;
};

// The maintenance owner: the republish hook and when a publish last
// succeeded. Thread-safe (own lock, a leaf).
class Maintenance {
 public:
  // The rendezvous code sets this while a signaling transport exists; the
  // tick calls it with force = true when no publish succeeded for six hours
  // (or none ever did). nullptr: nothing to publish.
  void setRepublishHook(std::function<void(bool force)> hook);
  // The rendezvous code reports each successful publish.
  void notePublished(base::MonoTime at);
  // A hook is set and the last successful publish is unset or >= 6 h old.
  bool republishDue(base::MonoTime now) const;
  // Calls the hook (outside the lock) when one is set.
  void republish(bool force) const;

  // The tick of the maintenance task (fixed before the first start).
  void setTick(base::Duration d) { tick_ = d; }
  base::Duration tick() const { return tick_; }

 private:
  mutable std::mutex mu_;
  std::function<void(bool)> hook_;
  std::optional<base::MonoTime> lastPublish_;
  base::Duration tick_ = kMaintenanceTick;
};

}  // namespace ombrix::relay
