// The maintenance task: the tick schedule, recovery after a retired
// socket, the light binding sync, and the republish hook.
#include "relay/maintenance.h"

#include <algorithm>
#include <utility>

#include "network/interfaces.h"
#include "relay/server.h"

namespace ombrix::relay {

// Keeps a running relay's sockets, addresses, router mapping and host advertisement current from
// one loop. maintenanceLoop sleeps in short polls, runs maintenanceRecover when
// networkRecoveryPending is set, and otherwise runs maintenanceTick once enough poll time has
// added up. The tick gathers its inputs under mu, gets a plan from the schedule and carries it out
// after releasing mu. Without sessions the plan may refresh the endpoints; with sessions
// syncLocalBindingsLightweight does the repair instead.
tickPlan MaintenanceSchedule::next(const tickInputs& in) {
  n_++;
  tickPlan p;
  const bool quarter = n_ % 4 == 0;
  if (in.sessions == 0) {
    if (in.recoveryPending || in.ipv4Broken) {
      p.forcedRefresh = true;
    } else if (!quarter) {
      p.lightCheck = true;
    } else {
      p.refresh = true;
    }
  } else {
    p.lightSync = in.recoveryPending || in.ipv4Broken || quarter;
  }
  // One small exchange with the router, also during a stream, so the
  // mapping never lapses under a long session.
  p.renewMapping = in.renewalDue;
  p.republish = in.republishDue;
  return p;
}

void MaintenanceSchedule::recoveryDone(bool ipv4Open) {
  // A failed attempt at 8 s gives 16, which is cut to 15.
  delay_ = ipv4Open ? kFirstRecoveryDelay : std::min<base::Duration>(delay_ * 2, kMaxRecoveryDelay);
}

void Maintenance::setRepublishHook(std::function<void(bool force)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hook_ = std::move(hook);
}

void Maintenance::notePublished(base::MonoTime at) {
  std::lock_guard<std::mutex> l(mu_);
  lastPublish_ = at;
}

bool Maintenance::republishDue(base::MonoTime now) const {
  std::lock_guard<std::mutex> l(mu_);
  return hook_ && (!lastPublish_ || now - *lastPublish_ >= kRepublishInterval);
}

void Maintenance::republish(bool force) const {
  std::function<void(bool)> h;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Calling a copy lets the hook use this object's locking methods without deadlock. It also
    // means a call already under way can outlast setRepublishHook(nullptr).
    h = hook_;
  }
  if (h) h(force);
}

// ---------------------------------------------------------------------------

tickPlan RelayServer::maintenanceTick(std::stop_token stop) {
  // Read and cleared in one step, so a signal raised after this point stays set for a later pass.
  const bool recovery = networkRecoveryPending.exchange(false);
  tickInputs in;
  std::vector<std::string> v6before;
  std::string lanBefore, ifaceBefore;
  base::MonoTime now{};
  {
    std::lock_guard<std::mutex> l(mu);
    // A stopped relay returns an empty plan and does not advance the tick counter.
    if (!isRunning) return {};
    now = clk->Now();
    in.sessions = static_cast<int>(sessions.size());
    in.recoveryPending = recovery;
    in.ipv4Broken = !ipv4Sock || ipv4Sock->isClosed();
    in.renewalDue = endpoints.renewalDue(now);
    // The recorded addresses are copied here so that the light check can query the system without
    // holding mu.
    v6before = globalIPv6s;
    lanBefore = lanIPv4;
    ifaceBefore = lanInterface;
  }
  in.republishDue = maintenance.republishDue(now);
  const tickPlan p = schedule.next(in);

  if (p.forcedRefresh) refreshEndpoints(stop, true);
  if (p.lightCheck) {
    const endpointSeams& sm = endpoints.seams;
    const std::vector<std::string> v6 =
        sm.globalIPv6s ? sm.globalIPv6s() : network::GlobalIPv6Addresses(kMaxIPv6Sockets);
    const std::optional<network::LANInfo> lan = sm.activeLAN ? sm.activeLAN() : network::ActiveLANIPv4();
    // A missing LAN counts as empty strings, so losing the network is a change too.
    const bool lanChanged = (lan ? lan->IP : "") != lanBefore || (lan ? lan->Interface : "") != ifaceBefore;
    if (lanChanged) {
      refreshEndpoints(stop, true);
    } else if (v6 != v6before) {
      // Forced only when the first IPv6 address appears. Going from one address to two, or from
      // one to none, refreshes without force.
      refreshEndpoints(stop, v6before.empty() && !v6.empty());
    }
  }
  if (p.refresh) refreshEndpoints(stop, false);
  if (p.lightSync) syncLocalBindingsLightweight(stop);
  if (p.renewMapping) (void)renewPortMappingIfDue(stop);
  if (p.republish) maintenance.republish(true);
  return p;
}

void RelayServer::maintenanceRecover(std::stop_token stop) {
  // Cleared before the work, so a socket retired during the recovery can raise the signal again.
  networkRecoveryPending = false;
  int n = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    n = static_cast<int>(sessions.size());
  }
  // Runs without mu, because the light sync locks it itself; mu is taken again below to read the
  // outcome.
  if (n == 0) refreshEndpoints(stop, true);
  else syncLocalBindingsLightweight(stop);
  std::lock_guard<std::mutex> l(mu);
  // Only the IPv4 socket decides whether the delay resets or grows.
  schedule.recoveryDone(ipv4Sock && !ipv4Sock->isClosed());
}

void RelayServer::maintenanceLoop(std::stop_token stop) {
  const base::Duration tick = maintenance.tick();
  // The task paces itself by sleeping (the relay clock may be virtual);
  // the recovery signal is looked at every 100 ms so a broken socket is
  // recovered after its delay, not at the next tick.
  const base::Duration poll = std::min<base::Duration>(std::chrono::milliseconds(100), tick);
  // Counts poll time only, not time spent in ticks or recoveries: a 15 s tick is 150 polls of 100
  // ms. A recovery leaves the count as it is.
  base::Duration sinceTick{};
  while (sleepWithContext(stop, poll)) {
    if (networkRecoveryPending.load()) {
      base::Duration delay;
      {
        std::lock_guard<std::mutex> l(mu);
        delay = schedule.recoveryDelay();
      }
      if (!sleepWithContext(stop, delay)) return;
      maintenanceRecover(stop);
      continue;
    }
    sinceTick += poll;
    if (sinceTick < tick) continue;
    sinceTick = {};
    {
      std::lock_guard<std::mutex> l(mu);
      if (!isRunning) return;
    }
    (void)maintenanceTick(stop);
  }
}

void RelayServer::syncLocalBindingsLightweight(std::stop_token stop) {
  if (stop.stop_requested()) return;
  // Taken before mu and held to the end, so the republish hook and the change callback run under
  // it and must not enter this method again on the same thread.
  std::lock_guard<std::mutex> serial(endpoints.refreshMu);
  const endpointSeams& sm = endpoints.seams;
  const std::vector<std::string> addrs =
      sm.globalIPv6s ? sm.globalIPv6s() : network::GlobalIPv6Addresses(kMaxIPv6Sockets);
  const std::map<std::string, std::string> ifmap =
      sm.ipv6InterfaceMap ? sm.ipv6InterfaceMap() : network::GlobalIPv6InterfaceMap();
  const std::optional<network::LANInfo> lan = sm.activeLAN ? sm.activeLAN() : network::ActiveLANIPv4();
  const std::string forced = network::ConfiguredBindInterface();
  bool restored = false, changed = false;
  int added = 0, removed = 0;
  size_t total = 0;
  uint16_t port = 0;
  RelaySocketPtr rebind;
  {
    std::lock_guard<std::mutex> l(mu);
    // Checked under mu after the address queries, since the relay may have stopped meanwhile.
    if (!isRunning || bindLoopbackOnly) return;
    restored = ensureIPv4SocketLocked(lan ? lan->Interface : lanInterface);
    // A socket that was already open is tied to the current interface after mu is released. The
    // shared pointer keeps it alive until then, and it is set only when lan has a value.
    if (!restored && lan && ipv4Sock && !ipv4Sock->isClosed()) rebind = ipv4Sock;
    std::tie(added, removed) = syncIPv6BindingsLocked(addrs, ifmap);
    std::vector<std::string> bound = activeBoundIPv6sLocked(addrs);
    if (lan && (lan->IP != lanIPv4 || lan->Interface != lanInterface || lan->Netmask != lanNetmask)) {
      lanIPv4 = lan->IP;
      lanInterface = lan->Interface;
      lanNetmask = lan->Netmask;
      // Marks the profile for a rebuild, which must come after all the address fields are updated.
      changed = true;
    } else if (!lan && !forced.empty() && !lanIPv4.empty()) {
      lanIPv4.clear();
      lanInterface.clear();
      lanNetmask.clear();
      changed = true;
    }
    // Must compare before the next line moves bound into globalIPv6s.
    if (restored || added > 0 || removed > 0 || bound != globalIPv6s) changed = true;
    globalIPv6s = std::move(bound);
    total = globalIPv6s.size();
    port = boundPort;
    if (changed) rebuildProfileLocked();
  }
  if (rebind) (void)rebind->bindToInterface(lan->Interface);
  // Logged after mu is released, because appendLog locks it.
  if (restored) appendLog("IPv4 监听套接字已自动恢复（UDP " + std::to_string(port) + "）");
  if (added > 0 || removed > 0) {
    appendLog("IPv6 监听更新：新增 " + std::to_string(added) + " 个，移除过期 " + std::to_string(removed) +
              " 个（共 " + std::to_string(total) + " 个）");
  }
  // The hook gets no force, while the change notice is forced past its 250 ms limit so that this
  // update is not dropped.
  if (changed) {
    maintenance.republish(false);
    notifyChange(true);
  }
}

}  // namespace ombrix::relay
