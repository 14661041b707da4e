// The relay's network picture for the health module, and the digest phones
// get in the status record. Read under mu from the owners that hold each
// fact: the relay (LAN, IPv6, STUN address, proxy), the endpoint owner (what
// STUN and the router said, the mapping held), the rendezvous (knocks,
// punches) and the console tracker; the signaling transport's state and
// clock offset come from its own calls (its lock is a leaf, so taking it
// with mu held keeps the lock order).
#include <chrono>
#include <cmath>

#include "health/classifiers.h"
#include "relay/server.h"
#include "signaling/transport.h"

namespace ombrix::relay {
namespace {

health::TransportCondition ConditionOf(signaling::TransportState s) {
  switch (s) {
    case signaling::TransportState::kReady:
    case signaling::TransportState::kLive: return health::TransportCondition::kReady;
    case signaling::TransportState::kReconnecting: return health::TransportCondition::kReconnecting;
    case signaling::TransportState::kRateLimited: return health::TransportCondition::kRateLimited;
    case signaling::TransportState::kUnconfigured:
    case signaling::TransportState::kConfigInvalid:
    case signaling::TransportState::kUnreachable: break;
  }
  return health::TransportCondition::kUnreachable;
}

health::MappingMethod MappingMethodOf(const std::string& method) {
  if (method == "upnp") return health::MappingMethod::kUPnP;
  if (method == "pcp") return health::MappingMethod::kPCP;
  if (method == "natpmp") return health::MappingMethod::kNATPMP;
  return health::MappingMethod::kNone;
}

}  // namespace

health::NetworkPicture RelayServer::networkPictureLocked() const {
  health::NetworkPicture p;
  p.nowUnix = clk->UnixNow();
  p.running = isRunning;
  p.platform = platform;
  p.appVersion = appVersion;
  if (isRunning && p.nowUnix > startedAtUnix)
    p.uptimeSec = static_cast<int64_t>(std::floor(p.nowUnix - startedAtUnix));
  p.lastError = lastError;
  p.lanIPv4 = lanIPv4;
  p.globalIPv6s = globalIPv6s;
  p.externalIPv4 = externalIPv4;
  p.stunExternalPort = stunExternalPort;
  p.doubleNAT = isDoubleNAT;
  p.upnpIPv4Mapped = upnpIPv4Mapped;
  p.tunProxyActive = tunProxyActive;
  // The router as the endpoint owner knows it from its last refresh.
  p.routerWANIPv4 = endpoints.routerWANIPv4;
  p.routerDescription = endpoints.routerDescription;
  p.natSymmetric = endpoints.natSymmetric;
  p.upnpIPv6Pinhole = endpoints.upnpIPv6Pinhole;
  p.mappingMethod = MappingMethodOf(endpoints.method());
  const Rendezvous::Figures figures = rdv->figuresLocked();
  p.knocksReceived = figures.knocksReceived;
  p.knocksDroppedClock = figures.knocksDroppedClock;
  p.punchesSent = figures.punchesSent;
  // No host firewall is queried on Linux: the port counts as allowed (the
  // console's firewall answer says the same).
  p.firewallAllowed = true;
  std::optional<health::TransportCondition> cond;
  if (signalTransport) {
    cond = ConditionOf(signalTransport->Health().state);
    // The offset the knock clock window believes (none beyond an hour).
    const std::optional<base::Duration> off = Rendezvous::believedOffset(signalTransport->ClockOffset());
    if (off)
      p.clockDriftSec = health::RoundDriftSec(std::chrono::duration<double>(*off).count());
  }
  p.signaling = health::SignalingStateFor(cfg.SignalURL, cond);
  for (const discovery::ConsoleInfo& c : consoles.list())
    p.consoleStates.emplace_back(discovery::ToString(c.State));
  return p;
}

void RelayServer::RefreshForDiagnose(std::stop_token stop) {
  refreshEndpoints(stop, true);
  scanConsoles(true, stop);
}

health::NetworkPicture RelayServer::HealthPicture() const {
  std::lock_guard<std::mutex> l(mu);
  return networkPictureLocked();
}

RelayServer::SignalCheck RelayServer::CheckSignalServers(std::stop_token stop) {
  SignalCheck out;
  std::shared_ptr<signaling::Transport> t;
  std::string id;
  std::vector<uint8_t> key;
  {
    std::lock_guard<std::mutex> l(mu);
    t = signalTransport;
    id = cfg.ID;
    key.assign(secret.begin(), secret.end());
    out.status = signalStatusFallback;
  }
  if (!t) return out;
  // The read runs with no relay lock held (network I/O).
  const signaling::ServerCheck c = t->CheckServers(stop, id, key);
  out.configured = true;
  out.answered = c.answered;
  out.total = c.total;
  out.advertisementFound = c.advertisementFound;
  out.error = c.error;
  out.clockOffset = rdv->clockOffset();
  out.status = t->StatusLabel();
  notifyChange(false);
  return out;
}

std::optional<base::OrderedJson> RelayServer::healthDigestLocked() const {
  return health::HealthDigestToJson(health::BuildHealthDigest(networkPictureLocked()));
}

}  // namespace ombrix::relay
