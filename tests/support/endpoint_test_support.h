// A running relay on virtual time whose network and router are stand-ins:
// the LAN, IPv6 addresses, STUN answers, the router's mapping and the
// console scans are replaced and counted (FakeRouter), so a test sees every
// exchange a refresh or a maintenance tick would make. The relay binds on
// loopback only in spirit: it is configured LAN-facing, so run it inside a
// private network namespace (support/private_netns.h).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "network/stun.h"
#include "relay/endpoints.h"
#include "relay/server.h"
#include "signaling/transport.h"
#include "support/relay_peer.h"
#include "support/relay_test_support.h"

namespace ombrix::relay::endpoint_testing {

using namespace std::chrono_literals;
using testing::TempDir;

inline network::LANInfo LAN(const std::string& ip, const std::string& iface = "eth0") {
  network::LANInfo l;
  l.Interface = iface;
  l.IP = ip;
  l.Netmask = "255.255.255.0";
  l.SubnetPrefix24 = ip.substr(0, ip.rfind('.'));
  return l;
}

struct FakeRouter {
  std::mutex m;
  std::optional<network::LANInfo> lan = LAN("192.168.77.2");
  std::vector<std::string> v6;
  std::optional<network::STUNResult> stun = network::STUNResult{"11.22.33.2", 0, false, 4};
  std::string wan = "11.22.33.2";
  std::string method = "upnp";  // "" : the router maps nothing
  uint32_t lease = 3600;
  int maps = 0, renews = 0, unmaps = 0, stuns = 0, scans = 0;
  std::vector<std::string> unmappedFor;

  void Install(RelayServer& r) {
    endpointSeams& s = RelayServerPeer::endpoints(r).seams;
    s.activeLAN = [this] {
      std::lock_guard<std::mutex> l(m);
      return lan;
    };
    s.globalIPv6s = [this] {
      std::lock_guard<std::mutex> l(m);
      return v6;
    };
    s.ipv6InterfaceMap = [] { return std::map<std::string, std::string>{}; };
    s.tunProxyActive = [] { return false; };
    s.stun = [this, &r](std::stop_token) {
      std::lock_guard<std::mutex> l(m);
      stuns++;
      auto out = stun;
      if (out && out->Port == 0) out->Port = r.BoundPort();
      return out;
    };
    s.mapPort = [this](std::stop_token, const network::LANInfo&, uint16_t port, const std::vector<std::string>&) {
      std::lock_guard<std::mutex> l(m);
      maps++;
      network::PortMappingResult res;
      res.RouterWANIPv4 = wan;
      res.ExternalIPv4 = network::WANCountsAsExternal(wan) ? wan : "";
      res.UPnP.RouterDescription = "  Home   Router\t9000 ";
      if (!method.empty()) {
        res.Method = method;
        res.ExternalPort = port;
        res.LifetimeSeconds = lease;
        res.RenewAfter = std::chrono::seconds(lease * 9 / 20);
      }
      return res;
    };
    s.renewPort = [this](std::stop_token, const network::LANInfo&, uint16_t, network::PortMappingResult&) {
      std::lock_guard<std::mutex> l(m);
      renews++;
      return true;
    };
    s.unmapPort = [this](std::stop_token, const network::LANInfo& lan, const network::PortMappingResult& res) {
      std::lock_guard<std::mutex> l(m);
      unmaps++;
      unmappedFor.push_back(lan.IP + "/" + res.Method);
      return true;
    };
    auto& h = RelayServerPeer::consoleScans(r).hooks();
    h.activeLAN = s.activeLAN;
    h.forcedInterface = [] { return std::string(); };
    h.probeIPs = [this](const discovery::Scanner&, const std::vector<std::string>&, std::stop_token)
        -> base::Result<std::vector<discovery::ConsoleInfo>> {
      std::lock_guard<std::mutex> l(m);
      scans++;
      return std::vector<discovery::ConsoleInfo>{};
    };
    h.scanLANSubnet = [this](const discovery::Scanner&, const std::string&, const std::string&,
                             const std::set<std::string>&, std::stop_token)
        -> base::Result<std::vector<discovery::ConsoleInfo>> {
      std::lock_guard<std::mutex> l(m);
      scans++;
      return std::vector<discovery::ConsoleInfo>{};
    };
  }
  // Network traffic counters (STUN, router, scans) at once.
  std::array<int, 4> traffic() {
    std::lock_guard<std::mutex> l(m);
    return {stuns, maps + renews, scans, unmaps};
  }
};

struct MaintFixture {
  TempDir dir;
  base::FakeClock clock;
  FakeRouter router;
  std::unique_ptr<RelayServer> relay;
  explicit MaintFixture(std::shared_ptr<signaling::Transport> transport = nullptr) {
    RelayOptions o = testing::LoopbackOptions(dir, &clock);
    o.SignalTransport = std::move(transport);
    o.BindLoopbackOnly = false;
    o.AllowLoopback = true;
    o.ManualTimers = true;
    auto r = NewRelayServer(std::move(o));
    if (!r.ok()) return;
    relay = std::move(r.value());
    router.Install(*relay);
  }
  // Starts the run and waits (up to 5 s) for the start's own console scan,
  // so it cannot be counted as the schedule's.
  bool Start() {
    if (!relay->Start(0).ok()) return false;
    for (int i = 0; i < 500 && router.traffic()[2] == 0; i++) std::this_thread::sleep_for(10ms);
    return router.traffic()[2] > 0;
  }
  std::vector<std::string> endpoints() {
    auto l = RelayServerPeer::Lock(*relay);
    std::vector<std::string> out;
    for (const profile::Endpoint& e : RelayServerPeer::currentProfile(*relay).Endpoints)
      out.push_back(std::string(profile::EndpointKindText(e.Kind)) + " " + e.DisplayAddress());
    return out;
  }
  int logCount(const std::string& needle) const {
    int n = 0;
    for (const std::string& l : relay->Logs()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string port() const { return std::to_string(relay->BoundPort()); }
};

}  // namespace ombrix::relay::endpoint_testing
