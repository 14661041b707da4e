#include "core/diagnose.h"

#include <cstdio>
#include <set>
#include <stop_token>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "discovery/console_info.h"
#include "health/health.h"
#include "network/interfaces.h"
#include "network/stun.h"
#include "platform/platform.h"
#include "profile/config.h"
#include "relay/server.h"

namespace ombrix::core {
namespace {

// Triage codes of the way-in evaluation under which a phone outside the
// home gets in: everything ready, or signaling that wavers while the way in
// itself is open (its rule comes after the address rules).
const std::set<std::string> kReachableCodes = {"#RELAY_OK", "#RELAY_SIGNAL_UNSTABLE"};

struct stage {
  std::string key, title, verdict, detail;  // verdict: "ok", "warn", "fail"
};

const char* Mark(const std::string& verdict) {
  if (verdict == "ok") return "✓";
  if (verdict == "warn") return "!";
  return "✗";
}

std::string JoinTexts(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string Text(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Flag(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::string> Texts(const base::OrderedJson& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}
std::string SignedSeconds(int64_t s) { return (s >= 0 ? "+" : "") + std::to_string(s) + " 秒"; }

}  // namespace

int RunDiagnose(const Options& o) {
  std::string config_dir = base::Trim(o.config_dir);
  if (config_dir.empty()) {
    base::Result<std::string> dir = platform::DefaultConfigDir();
    config_dir = dir.ok() ? *dir : ".";
  }
  std::string bind_iface = base::Trim(o.bind_interface);
  if (!bind_iface.empty()) network::SetBindInterface(bind_iface);

  // The relay itself, on a run that only looks: it binds the relay port and
  // refreshes its endpoints as a real run does, but answers no phone and
  // publishes nothing; Stop removes the mapping the refresh made.
  relay::RelayOptions ro;
  ro.Platform = profile::ParsePlatform(o.platform);
  ro.StaticPS5IPs = StaticPS5IPsOption(o);
  ro.Store = std::make_shared<profile::ConfigStore>(base::JoinPath(config_dir, profile::kConfigFileName));
  ro.LogDir = platform::DefaultLogDir();
  ro.DisableSideEffects = true;
  ro.ManualTimers = true;
  ro.DiagnoseOnly = true;
  base::Result<std::unique_ptr<relay::RelayServer>> made = relay::NewRelayServer(std::move(ro));
  if (!made.ok()) {
    std::fprintf(stderr, "diagnose: %s\n", made.error_text().c_str());
    return 2;
  }
  relay::RelayServer& relay = **made;
  const uint16_t port = RelayStartPort(o) != 0 ? RelayStartPort(o) : relay.Config().Port;
  if (base::Status st = relay.Start(port); !st.ok()) {
    std::fprintf(stderr, "diagnose: UDP %u: %s\n", port, st.error_text().c_str());
    return 2;
  }
  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();

  // The relay's own full refresh (STUN over the bound socket, the router
  // mapping) and console scan, then the signal servers.
  relay.RefreshForDiagnose(stop);
  const relay::RelayServer::SignalCheck sig = relay.CheckSignalServers(stop);

  // Everything below reads what the console would show: the state record
  // and its evaluation.
  const base::OrderedJson s = relay.Snapshot();
  const base::OrderedJson digest = s.contains("health") ? s["health"] : base::OrderedJson::object();
  const relay::RelayServer::EndpointFindings found = relay.endpointFindings();
  // Whether phones get in: the same rules on a copy of the same picture
  // without what judges this computer rather than the way to it: a console
  // is assumed (a missing one does not close the way in), and a proxy or a
  // clock drift (advice whose rules come first) would hide the address
  // rules behind them.
  health::NetworkPicture wayIn = relay.HealthPicture();
  if (wayIn.consoleStates.empty()) wayIn.consoleStates = {"ready"};
  wayIn.tunProxyActive = false;
  wayIn.clockDriftSec.reset();
  const health::HealthEvaluation reachEv = health::EvaluateHealth(wayIn);
  const bool reachable = kReachableCodes.count(reachEv.triageCode) != 0;
  const uint16_t bound = relay.BoundPort();
  relay.Stop();

  std::vector<stage> stages;
  // 1. LAN interface and address.
  const std::string lanIPv4 = Text(s, "lanIPv4");
  if (!lanIPv4.empty()) {
    stages.push_back({"lan", "局域网", "ok", Text(s, "boundInterface") + " " + lanIPv4});
  } else {
    stages.push_back({"lan", "局域网", "fail", "未找到局域网 IPv4 地址"});
  }

  // 2. IPv6: the global addresses the relay listens on.
  const std::vector<std::string> v6 = Texts(s, "globalIPv6s");
  stages.push_back({"ipv6", "公网 IPv6", v6.empty() ? "warn" : "ok",
                    v6.empty() ? "未检测到" : JoinTexts(v6, ", ")});

  // 3. STUN over the relay port.
  if (found.stun && !found.stun->IP.empty()) {
    const network::STUNResult& r = *found.stun;
    const std::string nat(network::NATMappingName(network::ClassifyNATMapping(found.stun)));
    stages.push_back({"stun", "STUN", r.Symmetric ? "warn" : "ok",
                      r.IP + ":" + std::to_string(r.Port) + "（" + std::to_string(r.Answers) +
                          " 个服务器应答，NAT 类型 " + nat + "）"});
  } else {
    stages.push_back({"stun", "STUN", "fail", "没有 STUN 服务器应答"});
  }

  // 4. The router mapping (removed again by the Stop above).
  if (found.mapping) {
    const network::PortMappingResult& m = *found.mapping;
    stages.push_back({"mapping", "路由器映射", "ok",
                      relay::MappingMethodLabel(m.Method) + "，外部端口 " + std::to_string(m.ExternalPort) +
                          "，租期 " + (m.LifetimeSeconds ? std::to_string(m.LifetimeSeconds) + " 秒" : "永久")});
  } else {
    stages.push_back({"mapping", "路由器映射", "warn", "未建立（UPnP、PCP、NAT-PMP 均无应答或被拒）"});
  }

  // 5. Double NAT / CGNAT.
  const bool doubleNAT = Flag(s, "isDoubleNAT");
  const std::string routerWAN = Text(s, "routerWANIPv4");
  std::string natDetail = doubleNAT ? "双层 NAT" : "否";
  if (!routerWAN.empty()) natDetail += "（路由器 WAN " + routerWAN + "，" + Text(digest, "wanKind") + "）";
  stages.push_back({"doubleNAT", "双层 NAT / CGNAT", doubleNAT ? "warn" : "ok", natDetail});

  // 6. Signal servers: one read of this relay's topic on each server of
  // the effective setting, and the clock offset learned from the answers.
  const std::string sigState = Text(digest, "sigState");
  std::string sigVerdict, sigDetail;
  std::optional<int64_t> driftSec;
  if (auto it = s.find("clockDriftSec"); it != s.end() && it->is_number_integer())
    driftSec = it->get<int64_t>();
  const std::string clockText = driftSec ? "时钟偏差 " + SignedSeconds(*driftSec) : "时钟偏差：未知";
  if (!sig.configured) {
    sigVerdict = sigState == "unreachable" ? "fail" : "warn";
    sigDetail = sig.status.empty() ? sigState : sig.status;
  } else if (sig.answered == 0) {
    sigVerdict = "fail";
    sigDetail = "不可达（0/" + std::to_string(sig.total) + " 个服务器应答";
    if (!sig.error.empty()) sigDetail += "：" + sig.error;
    sigDetail += "）";
  } else {
    sigVerdict = sig.answered < sig.total ? "warn" : "ok";
    sigDetail = "可达（" + std::to_string(sig.answered) + "/" + std::to_string(sig.total) +
                " 个服务器应答，" + clockText + "）";
  }
  stages.push_back({"signaling", "信令服务器", sigVerdict, sigDetail});
  // The guide's advice for servers that cannot be reached.
  std::string sigAdvice;
  if (sigVerdict == "fail") {
    if (auto row = health::OutcomeForCode("#RELAY_SIGNAL_UNREACHABLE")) sigAdvice = row->summary;
  }

  // 7. Consoles.
  std::vector<std::string> names;
  size_t consoleCount = 0;
  if (auto it = s.find("discoveredHosts"); it != s.end() && it->is_array()) {
    for (const auto& c : *it) {
      consoleCount++;
      names.push_back(Text(c, "name") + "(" + Text(c, "ip") + ")");
    }
  }
  stages.push_back({"consoles", "家里的主机", consoleCount == 0 ? "warn" : "ok",
                    consoleCount == 0 ? "暂无" : std::to_string(consoleCount) + " 台：" + JoinTexts(names, ", ")});

  const std::string code = Text(s, "triageCode");
  if (o.json) {
    base::OrderedJson j = base::OrderedJson::object();
    j["reachable"] = reachable;
    j["boundPort"] = bound;
    base::OrderedJson st = base::OrderedJson::array();
    for (const stage& x : stages) {
      base::OrderedJson e = base::OrderedJson::object();
      e["stage"] = x.key;
      e["verdict"] = x.verdict;
      e["detail"] = x.detail;
      st.push_back(std::move(e));
    }
    j["stages"] = std::move(st);
    // The state record's own keys, as /api/state gives them.
    for (const char* k : {"boundInterface", "lanIPv4", "globalIPv6s", "externalIPv4", "stunExternalPort",
                          "routerWANIPv4", "natSymmetric", "isDoubleNAT", "upnpIPv4Mapped",
                          "portMappingMethod", "upnpIPv6Pinhole", "tunProxyActive", "signalingStatus",
                          "routerBrand", "routerAdminURL", "clockDriftSec", "health", "healthTier",
                          "healthHeadline", "healthSummary", "triageScenario", "triageCode",
                          "compactDiagnosticText"}) {
      if (auto it = s.find(k); it != s.end()) j[k] = *it;
    }
    base::OrderedJson servers = base::OrderedJson::object();
    servers["configured"] = sig.configured;
    servers["answered"] = sig.answered;
    servers["total"] = sig.total;
    servers["advertisementFound"] = sig.advertisementFound;
    if (driftSec) servers["clockOffsetSec"] = *driftSec;
    if (!sig.error.empty()) servers["error"] = sig.error;
    if (!sigAdvice.empty()) servers["advice"] = sigAdvice;
    j["signalServers"] = std::move(servers);
    j["consoleCount"] = consoleCount;
    j["reachTriageCode"] = reachEv.triageCode;
    Print(base::DumpJson(j) + "\n");
    return reachable ? 0 : 1;
  }

  std::string out = "Ombrix 网络体检（UDP " + std::to_string(bound) + "）\n";
  for (size_t i = 0; i < stages.size(); i++) {
    const stage& x = stages[i];
    out += "[" + std::to_string(i + 1) + "/" + std::to_string(stages.size()) + "] " + Mark(x.verdict) + " " +
           x.title + "：" + x.detail + "\n";
    if (x.key == "signaling" && !sigAdvice.empty()) out += "      " + sigAdvice + "\n";
  }
  out += "结论：" + code + " · " + Text(s, "healthHeadline") + "\n";
  if (!Text(s, "healthSummary").empty()) out += "建议：" + Text(s, "healthSummary") + "\n";
  if (reachEv.triageCode != code) {
    out += "出门连入：" + reachEv.triageCode + " · " + reachEv.headline + "\n";
    if (!reachEv.summary.empty()) out += "建议：" + reachEv.summary + "\n";
  }
  out += reachable ? "手机可以从外网连入这台基站。\n" : "手机暂时无法从外网连入这台基站。\n";
  Print(out);
  return reachable ? 0 : 1;
}

}  // namespace ombrix::core
