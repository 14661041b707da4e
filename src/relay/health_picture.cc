// The relay's network picture for the health module, and the digest phones
// get in the status record. Read under mu from the fields the relay holds;
// the signaling transport's state and clock offset come from its own calls
// (its lock is a leaf, so taking it with mu held keeps the lock order).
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
    case signaling::TransportState::kConfigInvalid: break;
  }
  return health::TransportCondition::kUnreachable;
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
  // No host firewall is queried on Linux: the port counts as allowed (the
  // console's firewall answer says the same).
  p.firewallAllowed = true;
  std::optional<health::TransportCondition> cond;
  if (signalTransport) {
    cond = ConditionOf(signalTransport->Health().state);
    if (std::optional<base::Duration> off = signalTransport->ClockOffset())
      p.clockDriftSec = health::RoundDriftSec(std::chrono::duration<double>(*off).count());
  }
  p.signaling = health::SignalingStateFor(cfg.SignalURL, cond);
  for (const discovery::ConsoleInfo& c : consoles.list())
    p.consoleStates.emplace_back(discovery::ToString(c.State));
  return p;
}

std::optional<base::OrderedJson> RelayServer::healthDigestLocked() const {
  return health::HealthDigestToJson(health::BuildHealthDigest(networkPictureLocked()));
}

}  // namespace ombrix::relay
