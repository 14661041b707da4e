// The console's state record, read from the owners under the relay lock.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "discovery/console_info.h"
#include "health/health.h"
#include "profile/platform_kind.h"
#include "relay/server.h"
#include "signaling/transport.h"

namespace ombrix::relay {
namespace {

// Starts from an explicit array, so an empty list is written as [] and not as null.
base::OrderedJson PortList(const std::vector<uint16_t>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (uint16_t p : v) a.push_back(p);
  return a;
}

// Sorts a copy, so the record lists ports in ascending order whatever order the set iterates in.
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

// Rounds down and turns anything not above zero into 0, so a wall clock that was set back cannot
// show a negative time: 7.9 gives 7, -3 gives 0.
int64_t WholeSeconds(double s) { return s > 0 ? static_cast<int64_t>(std::floor(s)) : 0; }

// The active session as the console shows it.
struct activeClient {
  bool present = false;
  std::string name;
  network::UDPEndpoint addr;
  double startedAtUnix = 0;
  double nowUnix = 0;  // the relay clock's wall time when read
};

// The IP and port, the IP in brackets when it is IPv6; an IPv4-mapped
// address is written (and counted) as IPv4.
std::string ClientAddressText(const network::UDPEndpoint& e) {
  // Works on a copy, so the caller's endpoint keeps its mapped form. A scope id has meaning only
  // for IPv6 and is cleared once the address has become IPv4.
  network::UDPEndpoint u = e;
  u.ip = e.ip.Unmap();
  if (u.ip.is_v4()) u.scope_id = 0;
  return u.ToString();
}

// Inserts key after the key `after` (at the end when absent); an ordered
// object keeps the designed key order for fields omitted when empty.
void InsertAfter(base::OrderedJson& obj, std::string_view after, const std::string& key,
                 base::OrderedJson value) {
  // Assigning a new key to an ordered object appends it, so the object is rebuilt to place one in
  // the middle: {a, b} with x after a becomes {a, x, b}. The old values are moved out, and obj is
  // replaced at the end.
  base::OrderedJson out = base::OrderedJson::object();
  bool placed = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    out[it.key()] = std::move(it.value());
    if (!placed && it.key() == after) {
      out[key] = value;
      placed = true;
    }
  }
  if (!placed) out[key] = std::move(value);
  obj = std::move(out);
}

}  // namespace

// Works in three phases: accessors that lock for themselves, one locked copy of the remaining
// fields, then the assembly of the record with the lock released. The order of the assignments to
// s is the key order of the output, so a new field has to be assigned at its designed place. The
// phases see slightly different moments: a session can end between the count and the choice of the
// active client.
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
  std::vector<discovery::ConsoleInfo> knownConsoles = r.consolesSnapshot();

  // The network picture, the pairing profile and the run figures have no
  // accessor yet; they are copied under the relay lock in one go.
  std::string platform, iface, lanIPv4, externalIPv4, routerWAN, pairingURL, qrURL,
      effectiveSignal, signalStatus, routerDescription, lastDisconnected, mappingMethod;
  std::vector<std::string> ipv6s;
  uint16_t stunPort = 0;
  activeClient active;
  health::NetworkPicture picture;
  bool natSym = false, doubleNAT = false, upnp4 = false, upnp6 = false, tun = false,
       lowMem = false, everStarted = false;
  double startedAtUnix = 0, completedSec = 0;
  uint64_t punches = 0, migrations = 0, totalSessions = 0, bps = 0;
  base::Duration lastDur{};
  profile::PortSet allowedTCP, allowedUDP;
  Rendezvous::Figures rdvFigures;
  std::shared_ptr<signaling::Transport> transport;
  {
    // No accessor called above may move into this block: the mutex is not recursive, and they
    // would lock it again. The block copies values out, so building the JSON later does not hold
    // up the relay.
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
    // Stays in the record only when there is no transport; otherwise the transport's own label
    // replaces it below.
    signalStatus = r.signalStatusFallback;
    // The shared pointer keeps the transport alive for the call made after the lock is released,
    // even if the relay drops its own reference meanwhile.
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
    // Start time and current time are read in the same lock hold, so the session length below does
    // not grow by the time spent building the record.
    if (std::shared_ptr<sessionState> a = r.sessions.latestHeard()) {
      active = {true, a->clientName, a->clientAddr, a->connectedAtUnix, r.clk->UnixNow()};
    }
    picture = r.networkPictureLocked();
  }
  // The transport's own lock is taken with the relay lock released.
  if (transport) signalStatus = transport->StatusLabel();
  const std::optional<base::Duration> clockOffset = r.rdv->clockOffset();
  double now = static_cast<double>(time(nullptr));

  base::OrderedJson s = base::OrderedJson::object();
  s["isRunning"] = running;
  s["platform"] = platform;
  // everStarted decides here, not the value of startedAtUnix; before the first start a fixed
  // negative number is written instead.
  s["startedAtUnix"] = everStarted ? static_cast<int64_t>(std::floor(startedAtUnix))
                                   : static_cast<int64_t>(-62135596800LL);
  // Reads 0 whenever the relay is not running, even though startedAtUnix may still show a past
  // start.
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
  base::OrderedJson consoleList = base::OrderedJson::array();
  for (const discovery::ConsoleInfo& c : knownConsoles) consoleList.push_back(discovery::ToJson(c));
  s["discoveredHosts"] = std::move(consoleList);
  // Whole seconds since the last console scan; -1 before the first.
  const std::optional<base::MonoTime> lastScan = r.consoleScans.lastScan();
  // Measured on the relay's monotonic clock and cut to whole seconds: a scan 0.4 s ago gives 0,
  // which stays distinct from the -1 for no scan.
  s["lastConsoleScanSec"] =
      lastScan ? static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(r.clk->Now() - *lastScan).count())
               : int64_t{-1};
  // The active client: the session heard from most recently.
  const std::string activeAddr = active.present ? ClientAddressText(active.addr) : "";
  const int64_t activeSec = active.present ? WholeSeconds(active.nowUnix - active.startedAtUnix) : 0;
  // Without an active session this is an empty string, not a pair of empty brackets.
  s["activeClientDescription"] = active.present ? active.name + " (" + activeAddr + ")" : "";
  s["activeClientName"] = active.name;
  s["activeClientAddress"] = activeAddr;
  s["activeClientViaIPv6"] = active.present && active.addr.ip.Unmap().is_v6();
  s["activeSessionStartedAt"] =
      active.present ? static_cast<int64_t>(std::floor(active.startedAtUnix)) : 0;
  s["activeSessionSec"] = activeSec;
  // The traffic counters are loaded one by one without the relay lock, so they need not belong to
  // exactly the same moment.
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
  // completedSec grows only when a session ends, so the active session's running time is added
  // here. With 100.6 s completed and 7 s active the result is 107. Other live sessions are not
  // counted until they end.
  s["totalConnectedSec"] = WholeSeconds(completedSec + static_cast<double>(activeSec));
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
  // The key is left out when no offset is known, so a reader can tell that from a measured 0. The
  // value is rounded to the nearest second, halves away from zero: -1.5 becomes -2.
  if (clockOffset)
    s["clockDriftSec"] = std::llround(std::chrono::duration<double>(*clockOffset).count());
  s["knocksReceived"] = rdvFigures.knocksReceived;
  s["knocksDroppedClock"] = rdvFigures.knocksDroppedClock;
  // Health: the digest, the evaluation and the card from the picture, read
  // from the same owners under the same lock as the fields above.
  const health::HealthDigest digest = health::BuildHealthDigest(picture);
  // Reuses the digest built above, so the evaluation and the health field rest on the same
  // figures.
  const health::HealthEvaluation ev = health::EvaluateHealth(picture, digest);
  // The router keys belong right after routerDescription; when that was omitted, lowMemMode is the
  // last key before their place.
  const char* brandAfter = s.contains("routerDescription") ? "routerDescription" : "lowMemMode";
  // Both keys go in after the same anchor, so the one inserted last stands first. The URL is
  // therefore inserted before the brand, giving routerBrand and then routerAdminURL.
  if (!ev.routerAdminURL.empty()) InsertAfter(s, brandAfter, "routerAdminURL", ev.routerAdminURL);
  if (!ev.routerBrand.empty()) InsertAfter(s, brandAfter, "routerBrand", ev.routerBrand);
  s["health"] = health::HealthDigestToJson(digest);
  s["healthTier"] = ev.tier;
  s["healthHeadline"] = ev.headline;
  s["healthSummary"] = ev.summary;
  if (!ev.triageScenario.empty()) s["triageScenario"] = ev.triageScenario;
  s["triageCode"] = ev.triageCode;
  s["compactDiagnosticText"] = health::FormatCompactDiagnosticCard(picture);
  // These are the lines copied at the start of the call; anything logged since then waits for the
  // next record.
  s["logs"] = StringList(logs);
  return s;
}

}  // namespace ombrix::relay
