// Fixtures of the console tests (run them in the program's private network
// namespace, support/private_netns.h: a started relay reaches out to the
// LAN): console records, a fake network for the scan's probe plan, and
// relays on virtual time with or without a run.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "discovery/discovery.h"
#include "network/addr.h"
#include "network/interfaces.h"
#include "relay/console_discovery.h"
#include "relay/server.h"
#include "relay/session.h"
#include "support/private_netns.h"
#include "support/relay_test_support.h"

namespace ombrix::relay::console_testing {

using discovery::ConsoleInfo;
using discovery::HostState;
using namespace std::chrono_literals;
using testing::TempDir;

inline ConsoleInfo Console(std::string ip, std::string id, HostState st, std::string name = "") {
  ConsoleInfo c;
  c.IP = std::move(ip);
  c.HostID = std::move(id);
  c.State = st;
  c.Name = name.empty() ? c.IP : name;
  return c;
}

inline std::vector<std::string> IPs(const std::vector<ConsoleInfo>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.IP);
  return out;
}

inline std::unique_ptr<RelayServer> MakeRelay(RelayOptions o) {
  auto r = NewRelayServer(std::move(o));
  if (!r.ok()) {
    ADD_FAILURE() << r.error_text();
    return nullptr;
  }
  return std::move(r.value());
}

// The relay's console owner.
inline ConsoleDiscovery& Owner(RelayServer& r) { return RelayServerPeer::consoleScans(r); }

inline int CountLogs(const RelayServer& r, const std::string& needle) {
  int n = 0;
  for (const std::string& l : r.Logs()) n += l.find(needle) != std::string::npos;
  return n;
}

template <typename F>
bool WaitFor(F&& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}


// ---------------------------------------------------------------------------
// A fake network for the scan's probe plan: which addresses are probed, how
// the socket is bound, and what answers.

struct FakeNet {
  struct Call {
    std::string op;  // "probe" or "subnet"
    std::string source, iface;
    std::vector<std::string> ips;  // probe targets
    std::string lanIP, netmask;    // subnet scan
    std::set<std::string> exclude;
  };
  std::mutex m;
  std::optional<network::LANInfo> lan;
  std::string forced;
  std::map<std::string, ConsoleInfo> consoles;  // who answers
  std::set<std::string> routedOnly;             // answers only unbound probes
  bool socketFails = false;                     // every probe fails to open
  bool subnetFails = false;
  std::vector<Call> calls;

  std::vector<ConsoleInfo> answer(const discovery::Scanner& sc, const std::vector<std::string>& ips) {
    std::vector<ConsoleInfo> out;
    for (const std::string& ip : ips) {
      auto it = consoles.find(ip);
      if (it == consoles.end()) continue;
      if (routedOnly.count(ip) && !sc.SourceIP.empty()) continue;
      out.push_back(it->second);
    }
    return mergeScannedConsoles({}, out);
  }

  void Install(RelayServer& r) {
    Owner(r).hooks().activeLAN = [this] {
      std::lock_guard<std::mutex> l(m);
      return lan;
    };
    Owner(r).hooks().forcedInterface = [this] {
      std::lock_guard<std::mutex> l(m);
      return forced;
    };
    Owner(r).hooks().probeIPs = [this](const discovery::Scanner& sc, const std::vector<std::string>& ips,
                                     std::stop_token) -> base::Result<std::vector<ConsoleInfo>> {
      std::lock_guard<std::mutex> l(m);
      calls.push_back({"probe", sc.SourceIP, sc.Interface, ips, "", "", {}});
      if (socketFails) return base::Err("listen udp4: permission denied");
      return answer(sc, ips);
    };
    Owner(r).hooks().scanLANSubnet =
        [this](const discovery::Scanner& sc, const std::string& lanIP, const std::string& mask,
               const std::set<std::string>& exclude,
               std::stop_token) -> base::Result<std::vector<ConsoleInfo>> {
      std::lock_guard<std::mutex> l(m);
      calls.push_back({"subnet", sc.SourceIP, sc.Interface, {}, lanIP, mask, exclude});
      if (socketFails || subnetFails) return base::Err("listen udp4: permission denied");
      auto targets = discovery::SubnetScanTargets(lanIP, mask, exclude);
      return answer(sc, targets ? *targets : std::vector<std::string>{});
    };
  }
  std::vector<Call> takeCalls() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(calls, {});
  }
};

inline network::LANInfo LAN(const char* ip, const char* mask) {
  return network::MakeLANInfo("eth0", *network::ParseIPv4(ip), network::ParseIPv4(mask));
}

struct ScanFixture {
  TempDir dir;
  base::FakeClock clock;
  FakeNet net;
  std::unique_ptr<RelayServer> relay;
  explicit ScanFixture(std::vector<std::string> statics = {}) {
    RelayOptions o = testing::LoopbackOptions(dir, &clock);
    o.StaticPS5IPs = std::move(statics);
    relay = MakeRelay(o);
    if (relay) net.Install(*relay);
  }
  void setHosts(std::vector<ConsoleInfo> hosts) {
    auto l = RelayServerPeer::Lock(*relay);
    RelayServerPeer::SetConsoles(*relay, std::move(hosts));
  }
};


// ---------------------------------------------------------------------------
// A started relay (in the private namespace) on a fake network.

struct RunningFixture {
  TempDir dir;
  base::FakeClock clock;
  FakeNet net;
  std::unique_ptr<RelayServer> relay;
  explicit RunningFixture(std::vector<std::string> statics = {}) {
    RelayOptions o = testing::LoopbackOptions(dir, &clock);
    o.BindLoopbackOnly = false;
    o.AllowLoopback = true;
    o.StaticPS5IPs = std::move(statics);
    relay = MakeRelay(o);
    if (!relay) return;
    net.Install(*relay);
    // The follow-up stays in its first wait and the run's scan task does
    // not look: these tests drive the scans.
    Owner(*relay).hooks().postWakeWaits.fill(std::chrono::hours(1));
    Owner(*relay).hooks().scanPoll = std::chrono::hours(1);
  }
  // Starts the run and, with a LAN, waits until the start's own full scan
  // has stored its (empty) result, so it cannot overwrite a test's list.
  bool Start() {
    bool withLAN = false;
    {
      std::lock_guard<std::mutex> l(net.m);
      withLAN = net.lan.has_value() && net.consoles.empty();
    }
    if (withLAN) {
      auto l = RelayServerPeer::Lock(*relay);
      RelayServerPeer::SetConsoles(*relay, {Console("192.168.1.254", "sentinel", HostState::kReady)});
    }
    if (!relay->Start(0).ok()) return false;
    if (withLAN && !WaitFor([this] { return relay->consolesSnapshot().empty(); })) return false;
    net.takeCalls();
    return true;
  }
};


}  // namespace ombrix::relay::console_testing
