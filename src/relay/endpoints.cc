// The endpoint refresh: local addresses and sockets, STUN over the relay's
// own IPv4 socket, the router mapping (UPnP IGD, then PCP / NAT-PMP), the
// summary line, and the mapping's renewal and removal.
#include "relay/endpoints.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "health/classifiers.h"
#include "relay/server.h"

namespace ombrix::relay {

std::string MappingMethodLabel(const std::string& method) {
  if (method == "upnp") return "UPnP";
  if (method == "pcp") return "PCP";
  if (method == "natpmp") return "NAT-PMP";
  return method;
}

// The line is for the reader; the key decides whether it gets logged again. The key leaves out the
// STUN port: a move from 40001 to 40002 at the same address changes the line but not the key, so
// an unforced refresh stays quiet about it.
netSummary BuildNetSummary(const netSummaryInput& in) {
  const std::string stun = in.stun && !in.stun->IP.empty()
                               ? in.stun->IP + ":" + std::to_string(in.stun->Port)
                               : "失败";
  netSummary out;
  out.line = "网络刷新：网卡 " + in.iface + "，活跃 IPv6 " + std::to_string(in.ipv6Count) +
             " 个，STUN=" + stun;
  if (!in.wan.empty()) out.line += "，路由器 WAN=" + in.wan;
  if (in.mapped) out.line += "，" + MappingMethodLabel(in.method.empty() ? "upnp" : in.method) + " 映射成功";
  if (in.doubleNAT) out.line += "（双层 NAT：建议优先使用 IPv6 或路由器转发端口）";
  out.key = "iface=" + in.iface + "|v6=" + std::to_string(in.ipv6Count) +
            "|stun=" + (in.stun && !in.stun->IP.empty() ? in.stun->IP : std::string("none")) +
            "|wan=" + in.wan + "|upnp=" + (in.mapped ? "true" : "false") +
            "|double=" + (in.doubleNAT ? "true" : "false") + "|method=" + in.method;
  return out;
}

bool EndpointPicture::routerDue(const std::string& lanIP, const std::string& storedLAN, bool force,
                                base::MonoTime now) const {
  // The checks run left to right, so the age is computed only after a last run is known to exist.
  // At exactly 30 minutes the exchange is not yet due; a moment later it is.
  return force || lanIP != storedLAN || !lastUPnPRefresh || now - *lastUPnPRefresh > kUPnPRefreshInterval;
}

bool EndpointPicture::renewalDue(base::MonoTime now) const {
  // A RenewAfter of zero or less means the mapping never comes due here. With 1800 s and mappedAt
  // at 100 s, renewal is due from 1900 s on.
  if (!mapping || !mapping->Mapped() || mapping->RenewAfter <= std::chrono::seconds(0)) return false;
  return now - mappedAt >= mapping->RenewAfter;
}

// Without a last run routerDue answers yes, and an empty summary key makes the first refresh log
// its line. mappingLAN, mappingPort and mappedAt may stay, as they count only beside a held
// mapping.
void EndpointPicture::resetForRun() {
  lastUPnPRefresh.reset();
  lastRefreshAt.reset();
  lastNetSummary.clear();
  lastSTUN.reset();
  mapping.reset();
  routerWANIPv4.clear();
  natSymmetric = false;
  upnpIPv6Pinhole = false;
}

std::string RelayServer::mappingMethod() const {
  std::lock_guard<std::mutex> l(mu);
  return endpoints.method();
}

RelayServer::EndpointFindings RelayServer::endpointFindings() const {
  std::lock_guard<std::mutex> l(mu);
  EndpointFindings f;
  f.stun = endpoints.lastSTUN;
  if (endpoints.mapping && endpoints.mapping->Mapped()) f.mapping = endpoints.mapping;
  return f;
}

// ---------------------------------------------------------------------------
// Sockets.

bool RelayServer::ensureIPv4SocketLocked(const std::string& iface) {
  // True means this call opened a new socket. An open one gives false, and so does a failed
  // Listen, which is why refreshEndpoints also looks at ipv4Sock. The caller holds mu.
  if (!isRunning || !runTasks || (ipv4Sock && !ipv4Sock->isClosed())) return false;
  auto s4 = relaySocket::Listen(false, bindLoopbackOnly ? "127.0.0.1" : "", boundPort, iface);
  if (!s4.ok()) return false;
  ipv4Sock = *s4;
  startRelaySocketLoopLocked(ipv4Sock);
  return true;
}

std::pair<int, int> RelayServer::syncIPv6BindingsLocked(
    const std::vector<std::string>& addrs, const std::map<std::string, std::string>& ifmap) {
  int added = 0, removed = 0;
  if (!isRunning || bindLoopbackOnly) return {0, 0};
  const std::set<std::string> want(addrs.begin(), addrs.end());
  // Removal goes first to free places under kMaxIPv6Sockets. A closed socket is dropped even when
  // its address is still wanted, so the loop below can open it anew in the same call. With A and B
  // held and B and C wanted, A goes and C opens: {1, 1}.
  for (auto it = ipv6Socks.begin(); it != ipv6Socks.end();) {
    if (!want.count(it->first) || it->second->isClosed()) {
      (void)it->second->closeOnce();
      it = ipv6Socks.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  for (const std::string& a : addrs) {
    if (static_cast<int>(ipv6Socks.size()) >= kMaxIPv6Sockets) break;
    if (ipv6Socks.count(a)) continue;
    auto f = ifmap.find(a);
    auto s6 = relaySocket::Listen(true, a, boundPort, f != ifmap.end() ? f->second : "");
    // An address that cannot be bound is skipped without an entry in ipv6Socks, so the next sync
    // tries it again.
    if (!s6.ok()) continue;
    ipv6Socks[a] = *s6;
    startRelaySocketLoopLocked(*s6);
    added++;
  }
  return {added, removed};
}

std::vector<std::string> RelayServer::activeBoundIPv6sLocked(const std::vector<std::string>& addrs) const {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    auto it = ipv6Socks.find(a);
    if (it != ipv6Socks.end() && !it->second->isClosed()) out.push_back(a);
  }
  return out;
}

// ---------------------------------------------------------------------------
// STUN.

std::optional<network::STUNResult> RelayServer::querySTUNViaBoundSocket(std::stop_token stop,
                                                                       std::chrono::milliseconds limit) {
  if (endpoints.seams.stun) return endpoints.seams.stun(stop);
  RelaySocketPtr sock;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning || !ipv4Sock || ipv4Sock->isClosed()) return std::nullopt;
    // The copied pointer lets the query run after mu is released, so other users of mu do not wait
    // out the STUN limit.
    sock = ipv4Sock;
  }
  // The query leaves through the relay's own socket because a NAT ties its external port to the
  // local one; another socket could be given a different port. Answers arrive through
  // handleSTUNReply, which hands them to the same endpoints.stun.
  network::STUNSender send = [sock](std::span<const uint8_t> d, const network::UDPEndpoint& to) {
    return sock->send(d, to);
  };
  return network::QuerySTUNViaBoundSocket(endpoints.stun, send, endpoints.stunServers, limit, stop);
}

void RelayServer::handleSTUNReply(std::span<const uint8_t> data, const network::UDPEndpoint& from) {
  (void)endpoints.stun.Deliver(data, from);
}

// ---------------------------------------------------------------------------
// The refresh.

void RelayServer::refreshEndpoints(std::stop_token stop, bool force) {
  if (stop.stop_requested()) return;
  // Held to the end, so a renewal or removal cannot touch the mapping between the two holds of mu
  // below. The work has three steps: open sockets under mu, ask STUN and the router without it,
  // then store the findings under mu again.
  std::lock_guard<std::mutex> serial(endpoints.refreshMu);
  const endpointSeams& sm = endpoints.seams;
  std::vector<std::string> addrs6 =
      sm.globalIPv6s ? sm.globalIPv6s() : network::GlobalIPv6Addresses(kMaxIPv6Sockets);
  const std::map<std::string, std::string> ifmap6 =
      sm.ipv6InterfaceMap ? sm.ipv6InterfaceMap() : network::GlobalIPv6InterfaceMap();
  const std::optional<network::LANInfo> lan = sm.activeLAN ? sm.activeLAN() : network::ActiveLANIPv4();
  const bool tun = sm.tunProxyActive ? sm.tunProxyActive() : network::IsTUNProxyActive();
  const std::string forced = network::ConfiguredBindInterface();

  bool restored = false, runRouter = false;
  int added = 0, removed = 0;
  uint16_t port = 0;
  std::optional<network::PortMappingResult> previous;
  network::LANInfo previousLAN;
  RelaySocketPtr rebind;  // the open IPv4 socket, re-bound to the LAN interface
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    restored = ensureIPv4SocketLocked(lan ? lan->Interface : lanInterface);
    if (!restored && lan && ipv4Sock) rebind = ipv4Sock;
    std::tie(added, removed) = syncIPv6BindingsLocked(addrs6, ifmap6);
    // From here on addrs6 holds just the addresses with an open socket, so the router is not asked
    // about ones the relay does not listen on.
    addrs6 = activeBoundIPv6sLocked(addrs6);
    // Compares with the stored lanIPv4, so it must come before the new address is written below.
    // Without a LAN the run can still count as due, but the exchange itself also needs lan.
    runRouter = endpoints.routerDue(lan ? lan->IP : "", lanIPv4, force, clk->Now());
    port = boundPort;
    previous = endpoints.mapping;
    previousLAN = endpoints.mappingLAN;
  }

  // Errors ignored: an unbound socket still works where the system routes.
  if (rebind) (void)rebind->bindToInterface(lan->Interface);
  const std::optional<network::STUNResult> stun = querySTUNViaBoundSocket(stop, kSTUNQueryLimit);

  std::optional<network::PortMappingResult> mapped;
  if (runRouter && lan) {
    // A mapping held for another LAN address is removed first, so the
    // router does not keep forwarding to an address this relay left.
    if (previous && previous->Mapped() && previousLAN.IP != lan->IP) {
      if (sm.unmapPort) (void)sm.unmapPort(stop, previousLAN, *previous);
      else (void)network::UnmapRelayPort(stop, previousLAN, *previous);
    }
    mapped = sm.mapPort ? sm.mapPort(stop, *lan, port, addrs6) : network::MapRelayPort(stop, *lan, port, addrs6);
  }

  netSummary summary;
  bool logSummary = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    const base::MonoTime now = clk->Now();
    // mapped has a value exactly under this condition. A due run without a LAN leaves
    // lastUPnPRefresh alone, so it does not count as a run.
    if (runRouter && lan) {
      endpoints.lastUPnPRefresh = now;
      endpoints.routerWANIPv4 = mapped->RouterWANIPv4;
      endpoints.upnpIPv6Pinhole = mapped->UPnP.IPv6Pinhole;
      if (mapped->Mapped()) {
        endpoints.mapping = *mapped;
        endpoints.mappingLAN = *lan;
        endpoints.mappingPort = port;
        endpoints.mappedAt = now;
      } else {
        // A failed attempt also forgets the earlier mapping, so method() turns empty and
        // renewalDue answers false.
        endpoints.mapping.reset();
      }
    }
    addrs6 = activeBoundIPv6sLocked(addrs6);
    globalIPv6s = addrs6;
    // Only a public WAN address is ever shown to phones: a private, CGNAT or
    // 0.0.0.0 answer of the router stays out of the profile.
    const std::string publicWAN =
        network::WANCountsAsExternal(endpoints.routerWANIPv4) ? endpoints.routerWANIPv4 : "";
    // The same holds for a STUN answer from inside a carrier's network.
    externalIPv4 = stun && network::WANCountsAsExternal(stun->IP) ? stun->IP : publicWAN;
    isDoubleNAT = network::IsDoubleNAT(endpoints.routerWANIPv4, stun);
    // A LAN that was found replaces the stored one. With none found, a forced interface clears the
    // stored values; without a forced one the last known values stay.
    if (lan) {
      lanInterface = lan->Interface;
      lanIPv4 = lan->IP;
      lanNetmask = lan->Netmask;
    } else if (!forced.empty()) {
      lanInterface.clear();
      lanIPv4.clear();
      lanNetmask.clear();
    }
    stunExternalPort = stun ? stun->Port : 0;
    endpoints.natSymmetric = stun && stun->Symmetric;
    endpoints.lastSTUN = stun;
    const bool held = endpoints.mapping && endpoints.mapping->Mapped();
    // The profile lists externalIPv4 with the relay's own port for a
    // mapping; one the router placed on another port is reached through the
    // STUN port instead.
    upnpIPv4Mapped = held && endpoints.mapping->ExternalPort == boundPort;
    if (runRouter) {
      endpoints.routerDescription =
          mapped && !mapped->UPnP.RouterDescription.empty()
              ? health::SanitizeRouterModel(mapped->UPnP.RouterDescription)
              : "";
    }
    tunProxyActive = tun;
    endpoints.lastRefreshAt = now;
    rebuildProfileLocked();

    netSummaryInput in;
    in.iface = !lanInterface.empty() ? lanInterface : !forced.empty() ? forced + "(未就绪)" : "?";
    in.ipv6Count = static_cast<int>(addrs6.size());
    in.stun = stun;
    in.wan = endpoints.routerWANIPv4;
    in.mapped = held;
    in.method = endpoints.method();
    in.doubleNAT = isDoubleNAT;
    summary = BuildNetSummary(in);
    if (force || summary.key != endpoints.lastNetSummary) {
      endpoints.lastNetSummary = summary.key;
      logSummary = true;
    }
  }
  if (restored) appendLog("IPv4 监听套接字已自动恢复（UDP " + std::to_string(port) + "）");
  if (added > 0 || removed > 0) {
    appendLog("IPv6 监听更新：新增 " + std::to_string(added) + " 个，移除过期 " + std::to_string(removed) +
              " 个（共 " + std::to_string(addrs6.size()) + " 个）");
  }
  if (logSummary) appendLog(summary.line);
  notifyChange(false);
  maintenance.republish(false);
}

// ---------------------------------------------------------------------------
// Renewal and removal.

bool RelayServer::renewPortMappingIfDue(std::stop_token stop) {
  // The result is true once a renewal was tried, whether or not it worked; false means none was
  // due or the relay is not running.
  std::lock_guard<std::mutex> serial(endpoints.refreshMu);
  network::PortMappingResult m;
  network::LANInfo lan;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning || !endpoints.renewalDue(clk->Now())) return false;
    // The exchange works on a copy, so a failed renewal leaves the stored mapping as it was and mu
    // stays free meanwhile.
    m = *endpoints.mapping;
    lan = endpoints.mappingLAN;
    port = endpoints.mappingPort;
  }
  const bool ok = endpoints.seams.renewPort ? endpoints.seams.renewPort(stop, lan, port, m)
                                            : network::RenewRelayPortMapping(stop, lan, port, m);
  std::string line;
  {
    std::lock_guard<std::mutex> l(mu);
    // mu was free during the exchange, so the state is checked again: writing m back after a reset
    // would revive a mapping already given up.
    if (!isRunning || !endpoints.mapping) return true;
    if (ok) {
      endpoints.mapping = m;
      // The interval restarts here: with RenewAfter 3600 s and a success at 4605 s, the next
      // renewal is due at 8205 s. A failure leaves mappedAt alone, so renewalDue stays true.
      endpoints.mappedAt = clk->Now();
    } else {
      // Not renewed: try again at the next tick; the full refresh (once no
      // session exists) maps anew.
      line = "端口映射续期失败（" + MappingMethodLabel(m.Method) + "），将稍后重试";
    }
  }
  if (!line.empty()) appendLog(line);
  return true;
}

void RelayServer::removePortMapping() {
  // Waits for a refresh in progress, so a mapping it is about to store is removed too.
  std::lock_guard<std::mutex> serial(endpoints.refreshMu);
  std::optional<network::PortMappingResult> m;
  network::LANInfo lan;
  {
    std::lock_guard<std::mutex> l(mu);
    // m is empty here, so the swap takes the mapping and clears the stored one in one step. A
    // second call then finds nothing to remove, even if the router refuses below.
    m.swap(endpoints.mapping);
    lan = endpoints.mappingLAN;
    upnpIPv4Mapped = false;
  }
  if (!m || !m->Mapped()) return;
  // A token that nobody stops lets the removal go ahead even when the run's own token has already
  // been stopped.
  std::stop_source none;
  const bool ok = endpoints.seams.unmapPort ? endpoints.seams.unmapPort(none.get_token(), lan, *m)
                                            : network::UnmapRelayPort(none.get_token(), lan, *m);
  appendLog(ok ? "已移除路由器端口映射（" + MappingMethodLabel(m->Method) + "）"
               : "路由器端口映射未能移除（" + MappingMethodLabel(m->Method) + "），将随租期到期");
}

}  // namespace ombrix::relay
