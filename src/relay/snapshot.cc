// The console's state record, read from the owners under the relay lock.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "discovery/console_info.h"
#include "profile/platform_kind.h"
#include "relay/server.h"
#include "signaling/transport.h"

namespace ombrix::relay {
namespace {

base::OrderedJson PortList(const std::vector<uint16_t>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (uint16_t p : v) a.push_back(p);
  return a;
}

base::OrderedJson PortSetList(const profile::PortSet& s) {
  std::vector<uint16_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return PortList(v);
}

base::OrderedJson StringList(const std::vector<std::string>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

int64_t WholeSeconds(double s) { return s > 0 ? static_cast<int64_t>(std::floor(s)) : 0; }

}  // namespace

base::OrderedJson RelayServer::Snapshot() const {
  const RelayServer& r = *this;
  // Public operations first: each takes the relay lock on its own.
  bool running = r.IsRunning();
  uint16_t port = r.BoundPort();
  std::string lastError = r.LastError();
  std::vector<std::string> logs = r.Logs();
  int sessions = r.ActiveSessionCount();
  int maxSessions = r.EffectiveMaxSessions();
  profile::Config cfg = r.Config();
  std::vector<discovery::ConsoleInfo> hosts = r.consolesSnapshot();

  // The network picture, the pairing profile and the run figures have no
  // accessor yet; they are copied under the relay lock in one go.
  std::string platform, iface, lanIPv4, externalIPv4, routerWAN, pairingURL, qrURL,
      effectiveSignal, signalStatus, routerDescription, lastDisconnected, mappingMethod;
  std::vector<std::string> ipv6s;
  uint16_t stunPort = 0;
  bool natSym = false, doubleNAT = false, upnp4 = false, upnp6 = false, tun = false,
       lowMem = false, everStarted = false;
  double startedAtUnix = 0, completedSec = 0;
  uint64_t punches = 0, migrations = 0, totalSessions = 0, bps = 0;
  base::Duration lastDur{};
  profile::PortSet allowedTCP, allowedUDP;
  Rendezvous::Figures rdvFigures;
  std::shared_ptr<signaling::Transport> transport;
  {
    std::lock_guard<std::mutex> l(r.mu);
    platform = std::string(profile::PlatformText(r.platform));
    iface = r.lanInterface;
    lanIPv4 = r.lanIPv4;
    ipv6s = r.globalIPv6s;
    externalIPv4 = r.externalIPv4;
    stunPort = r.stunExternalPort;
    doubleNAT = r.isDoubleNAT;
    upnp4 = r.upnpIPv4Mapped;
    tun = r.tunProxyActive;
    routerWAN = r.endpoints.routerWANIPv4;
    natSym = r.endpoints.natSymmetric;
    upnp6 = r.endpoints.upnpIPv6Pinhole;
    routerDescription = r.endpoints.routerDescription;
    mappingMethod = r.endpoints.method();
    lowMem = r.lowMemMode;
    pairingURL = r.currentProfile.PairingURL();
    qrURL = r.currentProfile.QRPairingURL();
    effectiveSignal = r.effectiveSignalURL;
    signalStatus = r.signalStatusFallback;
    transport = r.signalTransport;
    rdvFigures = r.rdv->figuresLocked();
    punches = rdvFigures.punchesSent;
    everStarted = r.everStarted;
    startedAtUnix = r.startedAtUnix;
    migrations = r.migrations;
    totalSessions = r.totalSessions;
    completedSec = r.completedSessionSec;
    bps = r.currentBytesPerSecond;
    lastDisconnected = r.lastDisconnectedClient;
    lastDur = r.lastDisconnectedDur;
    allowedTCP = r.allowedTCPPorts;
    allowedUDP = r.allowedUDPPorts;
  }
  // The transport's own lock is taken with the relay lock released.
  if (transport) signalStatus = transport->StatusLabel();
  const std::optional<base::Duration> clockOffset = r.rdv->clockOffset();
  double now = static_cast<double>(time(nullptr));

  base::OrderedJson s = base::OrderedJson::object();
  s["isRunning"] = running;
  s["platform"] = platform;
  s["startedAtUnix"] = everStarted ? static_cast<int64_t>(std::floor(startedAtUnix))
                                   : static_cast<int64_t>(-62135596800LL);
  s["serviceUptimeSec"] = running ? WholeSeconds(now - startedAtUnix) : 0;
  s["boundPort"] = port;
  s["relayId"] = cfg.ID;
  s["relayName"] = cfg.Name;
  s["customHost"] = cfg.CustomHost;
  s["signalURL"] = cfg.SignalURL;
  s["effectiveSignalURL"] = effectiveSignal;
  s["signalingStatus"] = signalStatus;
  s["punchesSent"] = punches;
  s["boundInterface"] = iface;
  s["lanIPv4"] = lanIPv4;
  s["globalIPv6s"] = StringList(ipv6s);
  s["externalIPv4"] = externalIPv4;
  s["stunExternalPort"] = stunPort;
  s["routerWANIPv4"] = routerWAN;
  s["natSymmetric"] = natSym;
  s["isDoubleNAT"] = doubleNAT;
  s["upnpIPv4Mapped"] = upnp4;
  s["upnpIPv6Pinhole"] = upnp6;
  s["portMappingMethod"] = mappingMethod;
  s["tunProxyActive"] = tun;
  base::OrderedJson hostList = base::OrderedJson::array();
  for (const discovery::ConsoleInfo& c : hosts) hostList.push_back(discovery::ToJson(c));
  s["discoveredHosts"] = std::move(hostList);
  // Whole seconds since the last console scan; -1 before the first.
  const std::optional<base::MonoTime> lastScan = r.maintenance.lastScan();
  s["lastConsoleScanSec"] =
      lastScan ? static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(r.clk->Now() - *lastScan).count())
               : int64_t{-1};
  // The active client's fields need the session table's accessor; until it
  // exists they stay empty.
  s["activeClientDescription"] = "";
  s["activeClientName"] = "";
  s["activeClientAddress"] = "";
  s["activeClientViaIPv6"] = false;
  s["activeSessionStartedAt"] = 0;
  s["activeSessionSec"] = 0;
  s["packetsForwarded"] = r.counters.packetsForwarded.load();
  s["bytesForwarded"] = r.counters.bytesForwarded.load();
  s["currentBytesPerSecond"] = bps;
  s["nackRetransmits"] = r.counters.nackRetransmits.load();
  s["fecPacketsSent"] = r.counters.fecPacketsSent.load();
  s["clientFECRecovered"] = r.counters.clientFECRecovered.load();
  s["uplinkDuplicatesDropped"] = r.counters.uplinkDuplicatesDropped.load();
  s["downlinkDropped"] = r.counters.downlinkDropped.load();
  s["migrations"] = migrations;
  s["totalSessions"] = totalSessions;
  s["totalConnectedSec"] = WholeSeconds(completedSec);
  s["lastDisconnectedClient"] = lastDisconnected;
  s["lastDisconnectedSec"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(lastDur).count());
  s["lastError"] = lastError;
  s["pairingURL"] = pairingURL;
  s["qrPairingURL"] = qrURL;
  s["firewallHint"] = "Ombrix UDP " + std::to_string(port);
  s["activeSessionCount"] = sessions;
  s["servicePresets"] = StringList(cfg.ServicePresets);
  s["extraTCPPorts"] = PortList(cfg.ExtraTCPPorts);
  s["extraUDPPorts"] = PortList(cfg.ExtraUDPPorts);
  s["allowedTCPPorts"] = PortSetList(allowedTCP);
  s["allowedUDPPorts"] = PortSetList(allowedUDP);
  base::OrderedJson wol = base::OrderedJson::array();
  for (const profile::WOLDevice& d : cfg.WOLDevices) wol.push_back(profile::WOLDeviceToJson(d));
  s["wolDevices"] = std::move(wol);
  s["maxConcurrentSessions"] = maxSessions;
  s["lowMemMode"] = lowMem;
  if (!routerDescription.empty()) s["routerDescription"] = routerDescription;
  s["knocksReceived"] = rdvFigures.knocksReceived;
  s["knocksDroppedClock"] = rdvFigures.knocksDroppedClock;
  if (clockOffset)
    s["clockDriftSec"] = std::llround(std::chrono::duration<double>(*clockOffset).count());
  // Health fields: filled by the health evaluation once it exists.
  s["healthTier"] = "";
  s["healthHeadline"] = "";
  s["healthSummary"] = "";
  s["triageCode"] = "";
  s["compactDiagnosticText"] = "";
  s["logs"] = StringList(logs);
  return s;
}

}  // namespace ombrix::relay
