// Console scanning and tracking: the relay's list of LAN consoles, filled by
// quick probes of known consoles, full scans of the LAN subnet and an
// optional static address list, merged without losing a console that is
// being woken, plus the short follow-up after a wake request that reports
// the console the moment it turns ready.
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "discovery/discovery.h"
#include "network/addr.h"
#include "network/interfaces.h"
#include "relay/server.h"

namespace ombrix::relay {
namespace {

using discovery::ConsoleInfo;
using discovery::HostState;
using ConsoleList = std::vector<ConsoleInfo>;

// How long a woken console is kept in the list without answering.
constexpr base::Duration kWakeDeadline = std::chrono::seconds(35);
constexpr base::Duration kDefaultScanTick = std::chrono::seconds(15);

// An IPv4 address from outside text: a strict dotted quad, or the
// IPv4-mapped IPv6 form. Nothing else (no octal, hex or short forms).
std::optional<network::IPv4Bytes> strictIPv4(std::string_view text) {
  if (auto v4 = network::ParseIPv4(text)) return v4;
  auto a = network::IPAddr::Parse(text);
  if (!a) return std::nullopt;
  network::IPAddr u = a->Unmap();
  if (!u.is_v4()) return std::nullopt;
  return u.v4();
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::Trim(v) : std::string();
}

bool containsIP(const ConsoleList& hosts, const std::string& ip) {
  for (const ConsoleInfo& c : hosts) {
    if (c.IP == ip) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> RelayServer::ParseStaticConsoleIPs(const std::vector<std::string>& texts,
                                                        bool allowLoopback) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find_first_of("\t\r\n ,;", i);
      if (j == std::string::npos) j = text.size();
      const std::string piece = base::Trim(std::string_view(text).substr(i, j - i));
      i = j + 1;
      if (piece.empty()) continue;
      auto v4 = strictIPv4(piece);
      if (!v4) continue;
      const std::string dotted = network::FormatIPv4(*v4);
      if (!network::IsPrivateLANIPv4(dotted, allowLoopback)) continue;
      if (seen.insert(dotted).second) out.push_back(dotted);
    }
  }
  return out;
}

std::vector<std::string> RelayServer::resolveStaticConsoleIPs(const RelayOptions& opts) {
  if (!opts.StaticPS5IPs.empty()) return ParseStaticConsoleIPs(opts.StaticPS5IPs, opts.AllowLoopback);
  if (opts.BindLoopbackOnly) return {};
  std::string v = envTrimmed("OMBRIX_PS5_IPS");
  if (v.empty()) v = envTrimmed("OMBRIX_PS5_IP");
  if (v.empty()) return {};
  return ParseStaticConsoleIPs({v}, opts.AllowLoopback);
}

bool RelayServer::sameIPv4Subnet(const std::string& a, const std::string& netmask,
                                 const std::string& b) {
  auto pa = strictIPv4(a), pb = strictIPv4(b);
  if (!pa || !pb) return false;
  auto pm = network::ParseIPv4(netmask);
  const network::IPv4Bytes m = pm ? *pm : network::IPv4Bytes{255, 255, 255, 0};
  for (int i = 0; i < 4; i++) {
    if (((*pa)[i] & m[i]) != ((*pb)[i] & m[i])) return false;
  }
  return true;
}

RelayServer::localBindTarget RelayServer::resolveLocalBindForTarget(
    const std::string& lanIP, const std::string& lanNetmask, const std::string& lanIface,
    const std::string& target, bool loopbackOnly, const std::string& forcedIface) {
  if (loopbackOnly) return {"127.0.0.1", ""};
  if (!lanIP.empty() && (!forcedIface.empty() || sameIPv4Subnet(lanIP, lanNetmask, target))) {
    return {lanIP, lanIface};
  }
  return {};
}

RelayServer::localBindTarget RelayServer::resolveLocalBindForTarget(
    const std::string& lanIP, const std::string& lanNetmask, const std::string& lanIface,
    const std::string& target, bool loopbackOnly) {
  return resolveLocalBindForTarget(lanIP, lanNetmask, lanIface, target, loopbackOnly,
                                   loopbackOnly ? std::string() : network::ConfiguredBindInterface());
}

std::vector<discovery::ConsoleInfo> RelayServer::mergeScannedConsoles(const ConsoleList& a,
                                                                   const ConsoleList& b) {
  if (b.empty()) return a;
  std::map<std::string, ConsoleInfo> table;
  auto add = [&table](const ConsoleInfo& c) {
    std::string key = c.IP;
    if (key.empty()) key = base::ToLower(c.HostID);
    if (key.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(key, c);
      return;
    }
    if (it->second.State == HostState::kReady && c.State != HostState::kReady) return;
    it->second = c;
  };
  for (const ConsoleInfo& c : a) add(c);
  for (const ConsoleInfo& c : b) add(c);
  ConsoleList out;
  out.reserve(table.size());
  for (auto& [k, c] : table) out.push_back(std::move(c));
  std::stable_sort(out.begin(), out.end(), [](const ConsoleInfo& x, const ConsoleInfo& y) {
    return discovery::IPSortKey(x.IP) < discovery::IPSortKey(y.IP);
  });
  return out;
}

std::vector<discovery::ConsoleInfo> RelayServer::consolesSnapshot() const {
  std::lock_guard<std::mutex> l(mu);
  return consoles.list();
}

void RelayServer::scanConsoles(bool full, std::stop_token stop) {
  std::vector<std::string> statics;
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!stop.stop_possible() && runTasks) stop = runTasks->token();
    statics = staticConsoleIPs;
  }
  const std::optional<network::LANInfo> lan =
      consoleHooks.activeLAN ? consoleHooks.activeLAN() : network::ActiveLANIPv4();
  if (!lan && statics.empty()) return;
  {
    std::lock_guard<std::mutex> l(mu);
    std::set<std::string> seen;
    if (!full) {
      for (const ConsoleInfo& c : consoles.list()) {
        if (!c.IP.empty() && seen.insert(c.IP).second) candidates.push_back(c.IP);
      }
    }
    for (const std::string& s : statics) {
      if (seen.insert(s).second) candidates.push_back(s);
    }
  }

  auto probe = [this, &stop](const discovery::Scanner& sc, const std::vector<std::string>& ips) {
    if (consoleHooks.probeIPs) return consoleHooks.probeIPs(sc, ips, stop);
    return sc.ProbeIPs(ips, stop);
  };
  discovery::Scanner plain = discovery::StandardRelayScanner();
  if (consoleHooks.probePort != 0) plain.Port = consoleHooks.probePort;

  ConsoleList result;
  bool failed = false;
  auto missingStatics = [&statics, &result](auto&& keep) {
    std::vector<std::string> out;
    for (const std::string& s : statics) {
      if (!containsIP(result, s) && keep(s)) out.push_back(s);
    }
    return out;
  };
  auto mergeFound = [&](const discovery::Scanner& sc, const std::vector<std::string>& ips) {
    if (ips.empty()) return;
    auto r = probe(sc, ips);
    if (r.ok() && !r.value().empty()) {
      result = mergeScannedConsoles(result, r.value());
      failed = false;
    }
  };

  if (lan) {
    discovery::Scanner sc = plain;
    sc.SourceIP = lan->IP;
    sc.Interface = lan->Interface;
    if (!full && !candidates.empty()) {
      auto r = probe(sc, candidates);
      failed = !r.ok();
      if (r.ok()) result = std::move(r.value());
    }
    if (result.empty() || full) {
      // The LAN's real subnet (lan address AND netmask), never more than the
      // /24 holding the LAN address; the relay's own address left out.
      const std::set<std::string> exclude{lan->IP};
      auto r = consoleHooks.scanLANSubnet
                   ? consoleHooks.scanLANSubnet(sc, lan->IP, lan->Netmask, exclude, stop)
                   : sc.ScanLANSubnet(lan->IP, lan->Netmask, exclude, stop);
      failed = !r.ok();
      result = r.ok() ? std::move(r.value()) : ConsoleList{};
    }
    mergeFound(sc, missingStatics([](const std::string&) { return true; }));
    const std::string forced =
        consoleHooks.forcedInterface ? consoleHooks.forcedInterface() : network::ConfiguredBindInterface();
    if (forced.empty()) {
      // Consoles outside the LAN subnet: once more with plain routing.
      mergeFound(plain, missingStatics([&lan](const std::string& s) { return !lan->SubnetContains(s); }));
    }
  } else {
    auto r = probe(plain, statics);
    failed = !r.ok();
    if (r.ok()) result = std::move(r.value());
  }
  // A probe that could not open its socket, or a scan cut short by the end
  // of the run, leaves the list as it was.
  if (failed || stop.stop_requested()) return;

  std::lock_guard<std::mutex> l(mu);
  consoles.replaceAfterScan(std::move(result), clk->Now());
  rebuildProfileLocked();
}

void RelayServer::mergeDiscoveredConsole(const discovery::ConsoleInfo& c) {
  {
    std::lock_guard<std::mutex> l(mu);
    consoles.merge(c);
    rebuildProfileLocked();
  }
  notifyChange(true);
}

void RelayServer::handlePostWake(const std::string& ipText, const std::string& hostIDText) {
  // The address comes from a phone request: only its strictly parsed form
  // is stored, probed and logged.
  auto v4 = strictIPv4(base::Trim(ipText));
  if (!v4) return;
  const std::string ip = network::FormatIPv4(*v4);
  const std::string hostID = base::Trim(hostIDText);

  auto mine = std::make_shared<std::stop_source>();
  std::shared_ptr<std::stop_source> previous;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning || bindLoopbackOnly || !runTasks || runTasks->cancelled()) return;
    consoles.setWakeDeadline(ip, hostID, clk->Now() + kWakeDeadline);
    previous = consoles.startFollowUp(mine);
  }
  if (previous) previous->request_stop();
  appendLog("已向 " + ip + " 发出唤醒包，正在跟踪开机状态…");

  auto followUp = [this, mine, ip, hostID](std::stop_token runStop) {
    // The follow-up ends with the run or when a newer wake replaces it.
    std::stop_callback onRunStop(runStop, [mine] { mine->request_stop(); });
    const std::stop_token stop = mine->get_token();
    auto finish = [this, &mine] {
      mine->request_stop();
      std::lock_guard<std::mutex> l(mu);
      consoles.endFollowUp(mine);
    };
    for (const base::Duration wait : consoleHooks.postWakeWaits) {
      if (!sleepWithContext(stop, wait)) return finish();
      std::vector<std::string> statics;
      {
        std::lock_guard<std::mutex> l(mu);
        if (!isRunning || bindLoopbackOnly) return finish();
        statics = staticConsoleIPs;
      }
      const std::optional<network::LANInfo> lan =
          consoleHooks.activeLAN ? consoleHooks.activeLAN() : network::ActiveLANIPv4();
      if (!lan && statics.empty()) continue;
      discovery::Scanner sc = discovery::StandardRelayScanner();
      sc.Timeout = consoleHooks.postWakeProbeTimeout > base::Duration::zero()
                       ? consoleHooks.postWakeProbeTimeout
                       : std::chrono::seconds(1);
      sc.Attempts = 1;
      if (consoleHooks.probePort != 0) sc.Port = consoleHooks.probePort;
      if (lan) {
        const std::string forced = consoleHooks.forcedInterface ? consoleHooks.forcedInterface()
                                                                : network::ConfiguredBindInterface();
        const localBindTarget b =
            resolveLocalBindForTarget(lan->IP, lan->Netmask, lan->Interface, ip, false, forced);
        sc.SourceIP = b.sourceIP;
        sc.Interface = b.iface;
      }
      auto r = consoleHooks.probeIPs ? consoleHooks.probeIPs(sc, {ip}, stop) : sc.ProbeIPs({ip}, stop);
      if (stop.stop_requested()) return finish();
      if (!r.ok() || r.value().empty()) continue;
      const ConsoleInfo found = r.value().front();
      mergeDiscoveredConsole(found);
      if (found.State == HostState::kReady) {
        {
          std::lock_guard<std::mutex> l(mu);
          consoles.clearWakeDeadline(ip, hostID.empty() ? found.HostID : hostID);
        }
        appendLog("主机 " + found.Name + " 已开机就绪");
        return finish();
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      consoles.clearWakeDeadline(ip, hostID);
    }
    finish();
  };

  std::lock_guard<std::mutex> l(mu);
  if (!consoles.isFollowUp(mine)) return;  // replaced or stopped meanwhile
  if (!spawnRunTaskLocked(followUp)) consoles.endFollowUp(mine);
}

void RelayServer::RefreshNetworkAndConsoles(std::stop_token stop) {
  {
    std::unique_lock<std::mutex> l(mu);
    if (!isRunning || bindLoopbackOnly) {
      rebuildProfileLocked();
      l.unlock();
      notifyChange(true);
      return;
    }
    if (!stop.stop_possible() && runTasks) stop = runTasks->token();
  }
  // The consoles first: the list a phone or the console page waits for
  // should not wait for STUN and the router.
  scanConsoles(true, stop);
  maintenance.noteScan(clk->Now());
  if (!manualTimers) refreshEndpoints(stop, true);
  notifyChange(true);
}

bool RelayServer::consoleScanTick(uint64_t n, std::stop_token stop) {
  bool full = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning || !sessions.empty() || n % 4 != 0) return false;
    full = consoles.empty() || n % 20 == 0;
  }
  scanConsoles(full, stop);
  return true;
}

void RelayServer::consoleScanLoop(std::stop_token stop) {
  const base::Duration tick =
      consoleHooks.scanTick > base::Duration::zero() ? consoleHooks.scanTick : kDefaultScanTick;
  uint64_t n = 0;
  while (sleepWithContext(stop, tick)) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!isRunning) return;
    }
    consoleScanTick(++n, stop);
  }
}

}  // namespace ombrix::relay
