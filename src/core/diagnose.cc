#include "core/diagnose.h"

#include <cstdio>
#include <set>
#include <stop_token>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "discovery/console_info.h"
#include "health/classifiers.h"
#include "health/health.h"
#include "network/interfaces.h"
#include "network/port_mapping.h"
#include "network/socket.h"
#include "network/stun.h"
#include "platform/platform.h"
#include "profile/config.h"
#include "relay/server.h"

namespace ombrix::core {
namespace {

// Triage codes under which a phone outside the home gets in (given a
// console to play): everything ready, or advice that does not concern the
// way in.
const std::set<std::string> kReachableCodes = {"#RELAY_OK", "#RELAY_CLOCK_DRIFT",
                                               "#RELAY_SIGNAL_UNSTABLE", "#RELAY_HOST_TUN_PROXY"};

struct stage {
  std::string key, title, verdict, detail;  // verdict: "ok", "warn", "fail"
};

const char* Mark(const std::string& verdict) {
  if (verdict == "ok") return "✓";
  if (verdict == "warn") return "!";
  return "✗";
}

std::string_view MappingName(const std::string& method) {
  if (method == "upnp") return "UPnP";
  if (method == "pcp") return "PCP";
  if (method == "natpmp") return "NAT-PMP";
  return method;
}

health::MappingMethod MappingMethodOf(const std::string& method) {
  if (method == "upnp") return health::MappingMethod::kUPnP;
  if (method == "pcp") return health::MappingMethod::kPCP;
  if (method == "natpmp") return health::MappingMethod::kNATPMP;
  return health::MappingMethod::kNone;
}

std::string JoinTexts(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int RunDiagnose(const Options& o) {
  std::string config_dir = base::Trim(o.config_dir);
  if (config_dir.empty()) {
    base::Result<std::string> dir = platform::DefaultConfigDir();
    config_dir = dir.ok() ? *dir : ".";
  }
  std::string bind_iface = base::Trim(o.bind_interface);
  if (!bind_iface.empty()) network::SetBindInterface(bind_iface);

  // The relay object reads the configuration and scans for consoles; it is
  // never started, so no phone is accepted.
  relay::RelayOptions ro;
  ro.Platform = profile::ParsePlatform(o.platform);
  ro.StaticPS5IPs = StaticPS5IPsOption(o);
  ro.Store = std::make_shared<profile::ConfigStore>(base::JoinPath(config_dir, profile::kConfigFileName));
  ro.LogDir = platform::DefaultLogDir();
  ro.DisableSideEffects = true;
  ro.ManualTimers = true;
  base::Result<std::unique_ptr<relay::RelayServer>> made = relay::NewRelayServer(std::move(ro));
  if (!made.ok()) {
    std::fprintf(stderr, "diagnose: %s\n", made.error_text().c_str());
    return 2;
  }
  relay::RelayServer& relay = **made;
  const profile::Config cfg = relay.Config();
  const uint16_t port = RelayStartPort(o) != 0 ? RelayStartPort(o) : cfg.Port;
  std::stop_source stopper;
  const std::stop_token stop = stopper.get_token();

  std::vector<stage> stages;
  health::NetworkPicture p;
  p.running = true;
  p.platform = profile::ParsePlatform(o.platform);
  if (p.platform == profile::Platform::kUnknown) p.platform = profile::CurrentPlatform();
  p.appVersion = std::string(relay::kDefaultAppVersion);
  p.firewallAllowed = true;  // no host firewall is queried on Linux
  p.nowUnix = static_cast<double>(base::UnixSecondsNow());

  // 1. LAN interface and address.
  const std::optional<network::LANInfo> lan = network::ActiveLANIPv4();
  if (lan) {
    p.lanIPv4 = lan->IP;
    stages.push_back({"lan", "局域网", "ok", lan->Interface + " " + lan->IP + " / " + lan->Netmask});
  } else {
    stages.push_back({"lan", "局域网", "fail", "未找到局域网 IPv4 地址"});
  }

  // 2. IPv6.
  p.globalIPv6s = network::GlobalIPv6Addresses(relay::kMaxIPv6Sockets);
  stages.push_back({"ipv6", "公网 IPv6", p.globalIPv6s.empty() ? "warn" : "ok",
                    p.globalIPv6s.empty() ? "未检测到" : JoinTexts(p.globalIPv6s, ", ")});
  p.tunProxyActive = network::IsTUNProxyActive();

  // 3. The relay port and STUN over it.
  base::Result<network::UDPSocket> sock =
      network::ListenUDP4OnInterface("0.0.0.0:" + std::to_string(port), network::ConfiguredBindInterface());
  if (!sock.ok()) {
    std::fprintf(stderr, "diagnose: UDP %u: %s\n", port, sock.error_text().c_str());
    return 2;
  }
  base::Result<std::vector<network::STUNServer>> servers = network::ConfiguredSTUNServers();
  std::vector<network::STUNServer> list = servers.ok() ? *servers : network::DefaultSTUNServers();
  std::optional<network::STUNResult> stun =
      network::QuerySTUNOnSocket(sock->fd(), list, std::chrono::milliseconds(2500), stop);
  const std::string nat(network::NATMappingName(network::ClassifyNATMapping(stun)));
  if (stun) {
    if (!network::IsNonPublicIPv4(stun->IP)) {
      p.externalIPv4 = stun->IP;
      p.stunExternalPort = stun->Port;
    }
    p.natSymmetric = stun->Symmetric;
    stages.push_back({"stun", "STUN", stun->Symmetric ? "warn" : "ok",
                      stun->IP + ":" + std::to_string(stun->Port) + "（" + std::to_string(stun->Answers) +
                          " 个服务器应答，NAT 类型 " + nat + "）"});
  } else {
    stages.push_back({"stun", "STUN", "fail", "没有 STUN 服务器应答"});
  }

  // 4. The router mapping (removed again: nothing stays behind).
  network::PortMappingResult m;
  if (lan) m = network::MapRelayPort(stop, *lan, port, p.globalIPv6s);
  p.routerWANIPv4 = m.RouterWANIPv4;
  p.routerDescription = m.UPnP.RouterDescription;
  p.upnpIPv4Mapped = m.Mapped();
  p.mappingMethod = MappingMethodOf(m.Method);
  p.upnpIPv6Pinhole = m.UPnP.IPv6Pinhole;
  if (m.Mapped()) {
    stages.push_back({"mapping", "路由器映射", "ok",
                      std::string(MappingName(m.Method)) + "，外部端口 " + std::to_string(m.ExternalPort) +
                          "，租期 " + (m.LifetimeSeconds ? std::to_string(m.LifetimeSeconds) + " 秒" : "永久")});
    if (lan) network::UnmapRelayPort(stop, *lan, m);
  } else {
    stages.push_back({"mapping", "路由器映射", "warn", "未建立（UPnP、PCP、NAT-PMP 均无应答或被拒）"});
  }

  // 5. Double NAT / CGNAT.
  p.doubleNAT = network::IsDoubleNAT(m.RouterWANIPv4, stun);
  const std::string wanKind(health::WANIPv4Kind(m.RouterWANIPv4));
  std::string nat_detail = p.doubleNAT ? "双层 NAT" : "否";
  if (!m.RouterWANIPv4.empty()) nat_detail += "（路由器 WAN " + m.RouterWANIPv4 + "，" + wanKind + "）";
  stages.push_back({"doubleNAT", "双层 NAT / CGNAT", p.doubleNAT ? "warn" : "ok", nat_detail});

  // 6. Signal servers: the setting as the relay would use it (no transport
  // is opened here, so no clock offset is known).
  p.signaling = health::SignalingStateFor(cfg.SignalURL, std::nullopt);
  const std::string sig(health::SignalingStateText(p.signaling));
  stages.push_back({"signaling", "信令服务器", sig == "unreachable" ? "fail" : "warn",
                    sig + "（时钟偏差：未知）"});

  // 7. Consoles.
  relay.scanConsoles(true, stop);
  std::vector<discovery::ConsoleInfo> consoles = relay.consolesSnapshot();
  std::vector<std::string> names;
  for (const discovery::ConsoleInfo& c : consoles) {
    p.consoleStates.emplace_back(discovery::ToString(c.State));
    names.push_back(c.Name + "(" + c.IP + ")");
  }
  stages.push_back({"consoles", "家里的主机", consoles.empty() ? "warn" : "ok",
                    consoles.empty() ? "暂无" : std::to_string(consoles.size()) + " 台：" + JoinTexts(names, ", ")});

  // The console's evaluation of this picture; whether phones get in is the
  // same evaluation with a console assumed (a missing console does not
  // close the way in).
  const health::HealthDigest digest = health::BuildHealthDigest(p);
  const health::HealthEvaluation ev = health::EvaluateHealth(p, digest);
  health::NetworkPicture withConsole = p;
  if (withConsole.consoleStates.empty()) withConsole.consoleStates = {"ready"};
  const health::HealthEvaluation reachEv = health::EvaluateHealth(withConsole);
  const bool reachable = kReachableCodes.count(reachEv.triageCode) != 0;

  if (o.json) {
    base::OrderedJson j = base::OrderedJson::object();
    j["reachable"] = reachable;
    j["boundPort"] = port;
    base::OrderedJson st = base::OrderedJson::array();
    for (const stage& s : stages) {
      base::OrderedJson e = base::OrderedJson::object();
      e["stage"] = s.key;
      e["verdict"] = s.verdict;
      e["detail"] = s.detail;
      st.push_back(std::move(e));
    }
    j["stages"] = std::move(st);
    j["lanIPv4"] = p.lanIPv4;
    j["globalIPv6s"] = p.globalIPv6s;
    j["externalIPv4"] = p.externalIPv4;
    j["stunExternalPort"] = p.stunExternalPort;
    j["routerWANIPv4"] = p.routerWANIPv4;
    j["natSymmetric"] = p.natSymmetric;
    j["isDoubleNAT"] = p.doubleNAT;
    j["upnpIPv4Mapped"] = p.upnpIPv4Mapped;
    j["portMappingMethod"] = m.Method;
    j["upnpIPv6Pinhole"] = p.upnpIPv6Pinhole;
    j["tunProxyActive"] = p.tunProxyActive;
    if (!ev.routerBrand.empty()) j["routerBrand"] = ev.routerBrand;
    if (!ev.routerAdminURL.empty()) j["routerAdminURL"] = ev.routerAdminURL;
    j["health"] = health::HealthDigestToJson(digest);
    j["healthTier"] = ev.tier;
    j["healthHeadline"] = ev.headline;
    j["healthSummary"] = ev.summary;
    if (!ev.triageScenario.empty()) j["triageScenario"] = ev.triageScenario;
    j["triageCode"] = ev.triageCode;
    j["reachTriageCode"] = reachEv.triageCode;
    j["compactDiagnosticText"] = health::FormatCompactDiagnosticCard(p);
    Print(base::DumpJson(j) + "\n");
    return reachable ? 0 : 1;
  }

  std::string out = "Ombrix 网络体检（UDP " + std::to_string(port) + "）\n";
  for (size_t i = 0; i < stages.size(); i++) {
    const stage& s = stages[i];
    out += "[" + std::to_string(i + 1) + "/" + std::to_string(stages.size()) + "] " + Mark(s.verdict) + " " +
           s.title + "：" + s.detail + "\n";
  }
  out += "结论：" + ev.triageCode + " · " + ev.headline + "\n";
  if (!ev.summary.empty()) out += "建议：" + ev.summary + "\n";
  if (reachEv.triageCode != ev.triageCode) {
    out += "出门连入：" + reachEv.triageCode + " · " + reachEv.headline + "\n";
    if (!reachEv.summary.empty()) out += "建议：" + reachEv.summary + "\n";
  }
  out += reachable ? "手机可以从外网连入这台基站。\n" : "手机暂时无法从外网连入这台基站。\n";
  Print(out);
  return reachable ? 0 : 1;
}

}  // namespace ombrix::core
