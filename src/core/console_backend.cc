#include "core/console_backend.h"

#include <cmath>
#include <ctime>

#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"
#include "discovery/console_info.h"
#include "profile/platform_kind.h"
#include "profile/profile.h"
#include "profile/signal_url.h"

namespace ombrix::core {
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

base::OrderedJson RelayConsoleBackend::Snapshot() {
  relay::RelayServer& r = relay_;
  // Public operations first: each takes the relay lock on its own.
  bool running = r.IsRunning();
  uint16_t port = r.BoundPort();
  std::string lastError = r.LastError();
  std::vector<std::string> logs = r.Logs();
  int sessions = r.ActiveSessionCount();
  int maxSessions = r.EffectiveMaxSessions();
  profile::Config cfg = r.Config();
  std::vector<discovery::ConsoleInfo> hosts = r.discoveredHostsSnapshot();

  // The network picture, the pairing profile and the run figures have no
  // accessor yet; they are copied under the relay lock in one go.
  std::string platform, iface, lanIPv4, externalIPv4, routerWAN, pairingURL, qrURL,
      effectiveSignal, signalStatus, routerDescription, lastDisconnected;
  std::vector<std::string> ipv6s;
  uint16_t stunPort = 0;
  bool natSym = false, doubleNAT = false, upnp4 = false, upnp6 = false, tun = false,
       lowMem = false, everStarted = false;
  double startedAtUnix = 0, completedSec = 0;
  uint64_t punches = 0, migrations = 0, totalSessions = 0, bps = 0;
  base::Duration lastDur{};
  profile::PortSet allowedTCP, allowedUDP;
  {
    std::lock_guard<std::mutex> l(r.mu);
    platform = std::string(profile::PlatformText(r.platform));
    iface = r.lanInterface;
    lanIPv4 = r.lanIPv4;
    ipv6s = r.globalIPv6s;
    externalIPv4 = r.externalIPv4;
    stunPort = r.stunExternalPort;
    routerWAN = r.routerWANIPv4;
    natSym = r.natSymmetric;
    doubleNAT = r.isDoubleNAT;
    upnp4 = r.upnpIPv4Mapped;
    upnp6 = r.upnpIPv6Pinhole;
    tun = r.tunProxyActive;
    lowMem = r.lowMemMode;
    pairingURL = r.currentProfile.PairingURL();
    qrURL = r.currentProfile.QRPairingURL();
    effectiveSignal = r.effectiveSignalURL;
    signalStatus = r.signalStatusFallback;
    routerDescription = r.routerDescription;
    everStarted = r.everStarted;
    startedAtUnix = r.startedAtUnix;
    punches = r.punchesSent;
    migrations = r.migrations;
    totalSessions = r.totalSessions;
    completedSec = r.completedSessionSec;
    bps = r.currentBytesPerSecond;
    lastDisconnected = r.lastDisconnectedClient;
    lastDur = r.lastDisconnectedDur;
    allowedTCP = r.allowedTCPPorts;
    allowedUDP = r.allowedUDPPorts;
  }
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
  s["tunProxyActive"] = tun;
  base::OrderedJson hostList = base::OrderedJson::array();
  for (const discovery::ConsoleInfo& c : hosts) hostList.push_back(discovery::ToJson(c));
  s["discoveredHosts"] = std::move(hostList);
  // The active client's fields need the session table's accessor; until it
  // exists they stay empty.
  s["activeClientDescription"] = "";
  s["activeClientName"] = "";
  s["activeClientAddress"] = "";
  s["activeClientViaIPv6"] = false;
  s["activeSessionStartedAt"] = 0;
  s["activeSessionSec"] = 0;
  s["packetsForwarded"] = r.packetsForwarded.load();
  s["bytesForwarded"] = r.bytesForwarded.load();
  s["currentBytesPerSecond"] = bps;
  s["nackRetransmits"] = r.nackRetransmits.load();
  s["fecPacketsSent"] = r.fecPacketsSent.load();
  s["clientFECRecovered"] = r.clientFECRecovered.load();
  s["uplinkDuplicatesDropped"] = r.uplinkDuplicatesDropped.load();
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
  s["knocksReceived"] = 0;
  s["knocksDroppedClock"] = 0;
  // Health fields: filled by the health evaluation once it exists.
  s["healthTier"] = "";
  s["healthHeadline"] = "";
  s["healthSummary"] = "";
  s["triageCode"] = "";
  s["compactDiagnosticText"] = "";
  s["logs"] = StringList(logs);
  return s;
}

base::Result<base::OrderedJson> RelayConsoleBackend::AddWOLDevice(const std::string& id,
                                                                  const std::string& name,
                                                                  const std::string& mac,
                                                                  const std::string& ip,
                                                                  const std::string& broadcast) {
  base::Result<profile::WOLDevice> d = relay_.AddWOLDevice(id, name, mac, ip, broadcast);
  if (!d.ok()) return d.error();
  return profile::WOLDeviceToJson(*d);
}

base::Status RelayConsoleBackend::SetAutoStart(bool /*enabled*/) {
  return base::Err("login auto-start is not available in this build");
}

base::Status RelayConsoleBackend::AllowFirewallPort(uint16_t port) {
  if (port == 0) return base::Err("invalid port");
  return base::OkStatus();
}

std::string RedactForExport(std::string_view text, const std::string& signalSetting,
                            const std::string& effectiveSignalURL) {
  std::vector<std::string> texts;
  for (const std::string& setting : {signalSetting, effectiveSignalURL}) {
    base::Result<profile::SignalURLs> urls = profile::NormalizeSignalURLs(setting);
    if (!urls.ok()) continue;
    for (const std::string& u : urls->urls) {
      texts.push_back(base::Trim(u));
      // host[:port] and the bare host name.
      std::string_view rest = u;
      size_t sep = rest.find("://");
      if (sep != std::string_view::npos) rest.remove_prefix(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      size_t at = rest.rfind('@');
      if (at != std::string_view::npos) rest.remove_prefix(at + 1);
      texts.emplace_back(rest);
      std::string host(rest);
      if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
      } else if (size_t c = host.rfind(':'); c != std::string::npos) {
        host.resize(c);
      }
      std::string lh = base::ToLower(host);
      if (lh != "127.0.0.1" && lh != "::1" && lh != "localhost") texts.push_back(host);
    }
  }
  return base::RedactSensitiveText(text, "lumenwick", profile::kDefaultSignalHost, texts);
}

std::string RelayConsoleBackend::ExportLogText() {
  base::OrderedJson s = Snapshot();
  profile::Config cfg = relay_.Config();
  std::string effective = s.value("effectiveSignalURL", std::string());
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string header = "Ombrix " + s.value("platform", std::string()) + " 日志 (" + cfg.Name +
                       ") · " + std::string(relay::kDefaultAppVersion) + "\n导出时间：" + stamp +
                       "\n监听端口：UDP " + std::to_string(s.value("boundPort", 0)) + "（" +
                       (s.value("isRunning", false) ? "运行中" : "已停止") + "）";
  std::string body;
  base::ReadFileResult rf = base::ReadWholeFile(relay_.LogFilePath());
  if (rf.outcome == base::ReadOutcome::kOk && !base::TrimView(rf.data).empty()) {
    std::vector<std::string> lines = base::Split(base::TrimView(rf.data), '\n');
    size_t from = lines.size() > 400 ? lines.size() - 400 : 0;
    for (size_t i = from; i < lines.size(); i++) {
      if (i > from) body += "\n";
      body += lines[i];
    }
  } else {
    std::vector<std::string> logs = relay_.Logs();
    for (size_t i = 0; i < logs.size(); i++) body += (i ? "\n" : "") + logs[i];
  }
  std::string text = header;
  if (!body.empty()) text += "\n\n== " + s.value("platform", std::string()) + " 家庭直连运行日志 ==\n" + body;
  return RedactForExport(text, cfg.SignalURL, effective);
}

}  // namespace ombrix::core
