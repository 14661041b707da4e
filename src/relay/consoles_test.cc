// Console scanning and tracking: static address parsing, merging, subnet
// choice, the scan's probe plan (on a fake network), wake deadlines on
// virtual time, the scan schedule, and the post-wake follow-up against the
// console simulator on loopback.
//
// Tests that start the relay run it in a private network namespace made at
// program start (only its own loopback exists there), because a started
// relay reaches out to the LAN; without the rights for that they skip.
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
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using discovery::ConsoleInfo;
using discovery::HostState;
using namespace std::chrono_literals;
using testing::TempDir;

// ---------------------------------------------------------------------------
// A private network namespace for the whole program, entered before any
// thread exists so every later thread lives in it too.

bool EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}
const bool gPrivateNetns = EnterPrivateNetns();

#define REQUIRE_PRIVATE_NETNS()                                                        \
  do {                                                                                 \
    if (!gPrivateNetns) GTEST_SKIP() << "needs a private network namespace (root)"; \
  } while (0)

ConsoleInfo Console(std::string ip, std::string id, HostState st, std::string name = "") {
  ConsoleInfo c;
  c.IP = std::move(ip);
  c.HostID = std::move(id);
  c.State = st;
  c.Name = name.empty() ? c.IP : name;
  return c;
}

std::vector<std::string> IPs(const std::vector<ConsoleInfo>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.IP);
  return out;
}

std::unique_ptr<RelayServer> MakeRelay(RelayOptions o) {
  auto r = NewRelayServer(std::move(o));
  if (!r.ok()) {
    ADD_FAILURE() << r.error_text();
    return nullptr;
  }
  return std::move(r.value());
}

// The relay's console owner.
ConsoleDiscovery& Owner(RelayServer& r) { return RelayServerPeer::consoleScans(r); }

int CountLogs(const RelayServer& r, const std::string& needle) {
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
// Static console addresses.

TEST(StaticPS5IPs, ParsesStrictPrivateIPv4WithSeparatorsAndDuplicates) {
  struct Case {
    std::vector<std::string> in;
    bool allowLoopback;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Separators, a repeat and a public address in one value.
      {{"192.168.1.20, 192.168.1.20;8.8.8.8 10.0.0.7"}, false, {"192.168.1.20", "10.0.0.7"}},
      {{"10.0.0.1\t10.0.0.2\r\n172.16.0.3", "10.0.0.1"}, false,
       {"10.0.0.1", "10.0.0.2", "172.16.0.3"}},
      // Octal, hex, short, signed, padded and out-of-range forms are refused
      // (a lenient parser would read 010.0.0.7 as 8.0.0.7 or 10.0.0.7).
      {{"010.0.0.7,0x0a.0.0.7,10.7,10.0.7,+10.0.0.7,192.168.001.2,10.0.0.256,10.0.0.7."}, false, {}},
      {{"0300.0250.1.1", "3232235777", "0xc0a80101"}, false, {}},
      // Range edges of the private blocks.
      {{"172.31.255.255 172.32.0.1 172.15.255.255 192.169.0.1 100.64.0.1 169.254.1.1"}, false,
       {"172.31.255.255"}},
      // Loopback only when allowed; the IPv4-mapped form is written dotted.
      {{"127.0.0.2 ::ffff:10.0.0.8 ::1 fe80::1"}, false, {"10.0.0.8"}},
      {{"127.0.0.2 ::ffff:10.0.0.8 127.0.0.2"}, true, {"127.0.0.2", "10.0.0.8"}},
      {{"", " ", ",;,", "host.example"}, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStaticConsoleIPs(c.in, c.allowLoopback), c.want) << c.in.front();
  }
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void Set(const char* v) {
    if (v) ::setenv(name_, v, 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StaticPS5IPs, ResolvedFromOptionsThenEnvironment) {
  EnvGuard many("OMBRIX_PS5_IPS"), one("OMBRIX_PS5_IP");
  struct Case {
    std::vector<std::string> opts;
    bool loopbackOnly;
    bool allowLoopback;
    const char* ips;
    const char* ip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, false, false, "192.168.1.20, 192.168.1.20;8.8.8.8 10.0.0.7", nullptr,
       {"192.168.1.20", "10.0.0.7"}},
      // Options win over the environment, even when none of them is valid.
      {{"10.1.1.1"}, false, false, "10.2.2.2", nullptr, {"10.1.1.1"}},
      {{"8.8.8.8"}, false, false, "10.2.2.2", nullptr, {}},
      // OMBRIX_PS5_IP only when OMBRIX_PS5_IPS is empty after trimming.
      {{}, false, false, "  \t ", " 192.168.5.5 ", {"192.168.5.5"}},
      {{}, false, false, nullptr, "192.168.5.5", {"192.168.5.5"}},
      {{}, false, false, "10.3.3.3", "192.168.5.5", {"10.3.3.3"}},
      // A loopback-only relay ignores the environment.
      {{}, true, false, "10.3.3.3", "192.168.5.5", {}},
      {{}, false, true, "127.0.0.9", nullptr, {"127.0.0.9"}},
      {{}, false, false, "127.0.0.9", nullptr, {}},
      {{}, false, false, "0x7f.0.0.1", nullptr, {}},
  };
  for (const Case& c : cases) {
    many.Set(c.ips);
    one.Set(c.ip);
    RelayOptions o;
    o.StaticPS5IPs = c.opts;
    o.BindLoopbackOnly = c.loopbackOnly;
    o.AllowLoopback = c.allowLoopback;
    EXPECT_EQ(resolveStaticConsoleIPs(o), c.want)
        << (c.ips ? c.ips : "-") << " / " << (c.ip ? c.ip : "-");
  }
}

TEST(StaticPS5IPs, ConstructionKeepsOnlyTheParsedForms) {
  TempDir dir;
  RelayOptions o = testing::LoopbackOptions(dir);
  o.StaticPS5IPs = {"10.0.0.5;010.0.0.6 192.168.0.7"};
  auto r = MakeRelay(o);
  ASSERT_TRUE(r);
  auto l = RelayServerPeer::Lock(*r);
  EXPECT_EQ(RelayServerPeer::staticConsoleIPs(*r), (std::vector<std::string>{"10.0.0.5", "192.168.0.7"}));
}

// ---------------------------------------------------------------------------
// Merging and subnets.

TEST(MergeScannedHosts, KeyedByAddressOrHostIDReadyKeptSorted) {
  using L = std::vector<ConsoleInfo>;
  const ConsoleInfo readyA = Console("192.168.1.10", "AAA", HostState::kReady, "first");
  const ConsoleInfo standbyA = Console("192.168.1.10", "AAA", HostState::kStandby, "second");
  const ConsoleInfo unknownA = Console("192.168.1.10", "AAA", HostState::kUnknown, "third");
  const ConsoleInfo readyA2 = Console("192.168.1.10", "AAA", HostState::kReady, "fourth");
  const ConsoleInfo nine = Console("192.168.1.9", "N", HostState::kReady);
  const ConsoleInfo ten2 = Console("10.0.0.2", "T", HostState::kStandby);
  const ConsoleInfo noIPa = Console("", "abc", HostState::kStandby, "x");
  const ConsoleInfo noIPb = Console("", "ABC", HostState::kReady, "y");
  const ConsoleInfo nothing = Console("", "", HostState::kReady, "z");
  struct Case {
    const char* what;
    L a, b;
    std::vector<std::string> wantNames;
  };
  const Case cases[] = {
      {"ready then standby keeps ready", {readyA}, {standbyA}, {"first"}},
      {"ready then unknown keeps ready", {readyA}, {unknownA}, {"first"}},
      {"standby then ready takes ready", {standbyA}, {readyA}, {"first"}},
      {"ready then ready takes the later", {readyA}, {readyA2}, {"fourth"}},
      {"standby then unknown takes the later", {standbyA}, {unknownA}, {"third"}},
      {"sorted numerically by address", {nine, readyA}, {ten2},
       {"10.0.0.2", "192.168.1.9", "first"}},
      {"no address: keyed by host id in any case", {noIPa}, {noIPb, nothing}, {"y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& h : mergeScannedConsoles(c.a, c.b)) names.push_back(h.Name);
    EXPECT_EQ(names, c.wantNames) << c.what;
  }
  // An empty b gives a unchanged (order and all).
  const L unsorted{readyA, nine, readyA};
  EXPECT_EQ(mergeScannedConsoles(unsorted, {}), unsorted);
}

TEST(SameIPv4Subnet, StrictAddressesAndMaskDefault) {
  struct Case {
    const char *a, *mask, *b;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.5", "", "192.168.2.5", false},
      {"192.168.1.5", "255.255.0.0", "192.168.2.5", true},
      {"192.168.1.5", "", "192.168.1.200", true},
      {"192.168.1.5", "not a mask", "192.168.1.200", true},
      {"192.168.1.5", "255.255.255.128", "192.168.1.200", false},
      {"192.168.1.5", "255.255.255.128", "192.168.1.100", true},
      {"::ffff:192.168.1.5", "", "192.168.1.6", true},
      {"192.168.1.5", "", "192.168.001.6", false},  // not strict IPv4
      {"192.168.1.5", "", "fe80::1", false},
      {"", "", "", false},
      {"10.0.0.1", "0.0.0.0", "172.16.0.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameIPv4Subnet(c.a, c.mask, c.b), c.want)
        << c.a << " " << c.mask << " " << c.b;
  }
}

TEST(ResolveLocalBindForTarget, LoopbackLANOrRouted) {
  using B = localBindTarget;
  struct Case {
    const char *lan, *mask, *target;
    bool loopbackOnly;
    const char* forced;
    B want;
  };
  const Case cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.20", true, "", {"127.0.0.1", ""}},
      {"192.168.1.10", "255.255.255.0", "192.168.1.20", false, "", {"192.168.1.10", "eth0"}},
      {"192.168.1.10", "255.255.255.0", "10.0.5.9", false, "", {}},
      {"192.168.1.10", "255.255.255.0", "10.0.5.9", false, "eth0", {"192.168.1.10", "eth0"}},
      {"192.168.1.10", "255.255.255.128", "192.168.1.200", false, "", {}},
      {"192.168.1.10", "", "192.168.1.200", false, "", {"192.168.1.10", "eth0"}},
      {"", "", "192.168.1.20", false, "eth0", {}},
      {"192.168.1.10", "255.255.255.0", "0300.0250.1.20", false, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveLocalBindForTarget(c.lan, c.mask, "eth0", c.target,
                                                     c.loopbackOnly, c.forced),
              c.want)
        << c.lan << " " << c.mask << " " << c.target << " forced=" << c.forced;
  }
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

network::LANInfo LAN(const char* ip, const char* mask) {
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

TEST(ScanLANHosts, QuickProbeOfKnownAndStaticThenSubnetScanOfTheRealSubnet) {
  ScanFixture f({"192.168.1.50", "192.168.1.20"});
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.128");
  f.net.consoles["192.168.1.20"] = Console("192.168.1.20", "K", HostState::kReady);
  f.net.consoles["192.168.1.99"] = Console("192.168.1.99", "S", HostState::kStandby);
  // Beyond the /25: a scan of the whole /24 would find it.
  f.net.consoles["192.168.1.200"] = Console("192.168.1.200", "X", HostState::kReady);
  f.setHosts({Console("192.168.1.20", "K", HostState::kStandby),
              Console("192.168.1.30", "Gone", HostState::kReady)});

  // Quick: known consoles first, then static ones, no duplicates, bound to
  // the LAN address and interface.
  f.relay->scanConsoles(false);
  auto calls = f.net.takeCalls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "probe");
  EXPECT_EQ(calls[0].ips, (std::vector<std::string>{"192.168.1.20", "192.168.1.30", "192.168.1.50"}));
  EXPECT_EQ(calls[0].source, "192.168.1.10");
  EXPECT_EQ(calls[0].iface, "eth0");
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.20"}));

  // Full: the subnet scan gets the LAN's real netmask and leaves out the
  // relay's own address; what lies beyond the mask is never found.
  f.relay->scanConsoles(true);
  calls = f.net.takeCalls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "subnet");
  EXPECT_EQ(calls[0].lanIP, "192.168.1.10");
  EXPECT_EQ(calls[0].netmask, "255.255.255.128");
  EXPECT_EQ(calls[0].exclude, (std::set<std::string>{"192.168.1.10"}));
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.99"}));

  // A quick probe that finds nothing falls back to the subnet scan at once.
  f.net.consoles.erase("192.168.1.20");
  f.net.consoles.erase("192.168.1.99");
  f.net.consoles["192.168.1.77"] = Console("192.168.1.77", "New", HostState::kReady);
  f.relay->scanConsoles(false);
  calls = f.net.takeCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "probe");
  EXPECT_EQ(calls[1].op, "subnet");
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.77"}));
}

TEST(ScanLANHosts, StaticAddressesOutsideTheSubnetAreProbedBoundThenRouted) {
  struct Case {
    const char* what;
    const char* mask;
    const char* forced;
    const char* statik;
    bool routedOnly;
    std::vector<std::string> wantProbes;  // "bound:<ips>" / "plain:<ips>" after the subnet scan
    bool found;
  };
  const Case cases[] = {
      {"other subnet, no forced interface", "255.255.255.0", "", "10.0.5.9", true,
       {"bound:10.0.5.9", "plain:10.0.5.9"}, true},
      {"other subnet, forced interface", "255.255.255.0", "eth0", "10.0.5.9", true,
       {"bound:10.0.5.9"}, false},
      {"answered through the LAN", "255.255.255.0", "", "10.0.5.9", false, {"bound:10.0.5.9"}, true},
      {"inside the LAN subnet", "255.255.255.0", "", "192.168.1.60", true, {"bound:192.168.1.60"},
       false},
      // The other half of a /25 is outside the LAN's subnet even though it
      // shares the /24 prefix.
      {"other half of a /25", "255.255.255.128", "", "192.168.1.200", true,
       {"bound:192.168.1.200", "plain:192.168.1.200"}, true},
  };
  for (const Case& c : cases) {
    ScanFixture f({c.statik});
    ASSERT_TRUE(f.relay);
    f.net.lan = LAN("192.168.1.10", c.mask);
    f.net.forced = c.forced;
    f.net.consoles[c.statik] = Console(c.statik, "ST", HostState::kStandby);
    if (c.routedOnly) f.net.routedOnly.insert(c.statik);
    f.relay->scanConsoles(true);
    std::vector<std::string> probes;
    for (const auto& call : f.net.takeCalls()) {
      if (call.op != "probe") continue;
      std::string joined;
      for (const auto& ip : call.ips) joined += (joined.empty() ? "" : ",") + ip;
      probes.push_back((call.source.empty() && call.iface.empty() ? "plain:" : "bound:") + joined);
    }
    EXPECT_EQ(probes, c.wantProbes) << c.what;
    EXPECT_EQ(!f.relay->consolesSnapshot().empty(), c.found) << c.what;
  }
}

TEST(ScanLANHosts, SocketFailureKeepsTheListAndNoLANProbesStaticsUnbound) {
  ScanFixture f({"10.0.0.7"});
  ASSERT_TRUE(f.relay);
  const std::vector<ConsoleInfo> before{Console("10.0.0.7", "A", HostState::kReady)};
  f.setHosts(before);

  // No LAN: only the static addresses, with plain routing.
  f.net.consoles["10.0.0.7"] = Console("10.0.0.7", "A", HostState::kStandby);
  f.relay->scanConsoles(true);
  auto calls = f.net.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ips, (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_TRUE(calls[0].source.empty() && calls[0].iface.empty());
  ASSERT_EQ(f.relay->consolesSnapshot().size(), 1u);
  EXPECT_EQ(f.relay->consolesSnapshot()[0].State, HostState::kStandby);

  // Probes that cannot open their socket change nothing.
  f.setHosts(before);
  f.net.socketFails = true;
  f.relay->scanConsoles(false);
  EXPECT_EQ(f.relay->consolesSnapshot(), before);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  f.relay->scanConsoles(true);
  EXPECT_EQ(f.relay->consolesSnapshot(), before);

  // A failed subnet scan rescued by a static probe that found a console
  // counts as a result.
  f.net.socketFails = false;
  f.net.subnetFails = true;
  f.relay->scanConsoles(true);
  ASSERT_EQ(f.relay->consolesSnapshot().size(), 1u);
  EXPECT_EQ(f.relay->consolesSnapshot()[0].State, HostState::kStandby);

  // An empty but successful scan empties the list.
  f.net.subnetFails = false;
  f.net.consoles.clear();
  f.relay->scanConsoles(true);
  EXPECT_TRUE(f.relay->consolesSnapshot().empty());

  // No LAN and no static address: nothing is probed at all.
  ScanFixture g;
  ASSERT_TRUE(g.relay);
  g.relay->scanConsoles(true);
  EXPECT_TRUE(g.net.takeCalls().empty());
}

TEST(MergeDiscoveredHost, ReplacesByHostIDOrAddressAppendsOtherwiseAndNotifies) {
  ScanFixture f;
  ASSERT_TRUE(f.relay);
  std::atomic<int> changes{0};
  RelayServerPeer::SetOnChange(*f.relay, [&changes] { changes++; });
  f.setHosts({Console("192.168.1.20", "abc", HostState::kStandby, "one"),
              Console("192.168.1.21", "def", HostState::kStandby, "two")});
  // Same host id in other case, new address: replaced in place.
  Owner(*f.relay).mergeDiscovered(Console("192.168.1.40", "ABC", HostState::kReady, "one-moved"));
  // Same address, other host id: replaced too.
  Owner(*f.relay).mergeDiscovered(Console("192.168.1.21", "zzz", HostState::kStandby, "two-new"));
  // Unknown console: appended.
  Owner(*f.relay).mergeDiscovered(Console("192.168.1.5", "new", HostState::kReady, "three"));
  std::vector<std::string> names;
  for (const auto& c : f.relay->consolesSnapshot()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"one-moved", "two-new", "three"}));
  EXPECT_EQ(changes.load(), 3);  // forced: every merge notifies
}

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

TEST(WakeDeadlines, KeepAWokenConsoleFor35SecondsOfVirtualTime) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  ASSERT_TRUE(f.Start());
  const ConsoleInfo den = Console("192.168.1.30", "den-1", HostState::kStandby, "Den");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::SetConsoles(*f.relay, {den});
  }
  const base::MonoTime t0 = f.clock.Now();
  Owner(*f.relay).handlePostWake(" 192.168.1.30 ", " den-1 ");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("192.168.1.30", "", t0 + 34s));
    EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("192.168.1.30", "", t0 + 35s));
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("", "DEN-1", t0 + 34s));  // upper-cased key
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("", " den-1", t0 + 34s));
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("10.9.9.9", "den-1", t0));  // else the host id
    EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("10.9.9.9", "other", t0));
  }
  EXPECT_EQ(CountLogs(*f.relay, "已向 192.168.1.30 发出唤醒包，正在跟踪开机状态…"), 1);

  // It does not answer: kept while its deadline runs, also across scans.
  f.clock.Advance(20s);
  f.relay->scanConsoles(true);
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.30"}));
  f.clock.Advance(14s);
  f.relay->scanConsoles(false);
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.30"}));
  // 35 s after the wake the deadline is over: the next scan drops it and
  // sweeps the expired keys.
  f.clock.Advance(1s);
  f.relay->scanConsoles(true);
  EXPECT_TRUE(f.relay->consolesSnapshot().empty());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::consoles(*f.relay).wakeDeadlineCount(), 0u);
  }

  // A console found ready by a scan loses its deadlines at once, and kept
  // consoles come after the scan's own, by host id match.
  Owner(*f.relay).handlePostWake("192.168.1.30", "den-1");
  Owner(*f.relay).handlePostWake("192.168.1.31", "");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::SetConsoles(*f.relay, {Console("192.168.1.31", "k-2", HostState::kStandby)});
  }
  f.net.consoles["192.168.1.30"] = Console("192.168.1.30", "DEN-1", HostState::kReady, "Den");
  f.relay->scanConsoles(true);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("192.168.1.30", "den-1", f.clock.Now()));
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("192.168.1.31", "", f.clock.Now()));
    EXPECT_EQ(IPs(RelayServerPeer::consoles(*f.relay).list()),
              (std::vector<std::string>{"192.168.1.30", "192.168.1.31"}));
  }
  // Stop empties the map; a stopped relay takes no new wake.
  f.relay->Stop();
  Owner(*f.relay).handlePostWake("192.168.1.30", "den-1");
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_EQ(RelayServerPeer::consoles(*f.relay).wakeDeadlineCount(), 0u);
  EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).followUpRunning());
}

TEST(WakeDeadlines, NothingForLoopbackOnlyOrMalformedAddresses) {
  REQUIRE_PRIVATE_NETNS();
  TempDir dir;
  auto r = MakeRelay(testing::LoopbackOptions(dir));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(0).ok());
  Owner(*r).handlePostWake("127.0.0.1", "X");
  {
    auto l = RelayServerPeer::Lock(*r);
    EXPECT_EQ(RelayServerPeer::consoles(*r).wakeDeadlineCount(), 0u);
    EXPECT_FALSE(RelayServerPeer::consoles(*r).followUpRunning());
  }
  r->Stop();

  RunningFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  for (const char* bad : {"010.0.0.1", "10.1", "0x0a.0.0.1", "", "not-an-ip"}) {
    Owner(*f.relay).handlePostWake(bad, "X");
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::consoles(*f.relay).wakeDeadlineCount(), 0u) << bad;
  }
  EXPECT_EQ(CountLogs(*f.relay, "正在跟踪开机状态"), 0);
}

TEST(ScanCadence, AFullScanIsDueEveryIntervalWhileNoStreamIsOpen) {
  struct Case {
    const char* what;
    bool running, stream, scanning;
    std::optional<base::Duration> since;
    base::Duration interval;
    bool due;
  };
  const Case cases[] = {
      {"no scan yet", true, false, false, std::nullopt, 10s, true},
      {"9.9 s after the last start", true, false, false, 9900ms, 10s, false},
      {"10 s after", true, false, false, 10s, 10s, true},
      {"long after", true, false, false, 5min, 10s, true},
      // Sessions do not matter; only an open console stream holds scans back.
      {"a stream is open", true, true, false, 5min, 10s, false},
      {"a stream is open, no scan yet", true, true, false, std::nullopt, 10s, false},
      {"another scan is under way", true, false, true, 5min, 10s, false},
      {"stopped", false, false, false, 5min, 10s, false},
      {"shortened cadence", true, false, false, 1s, 1s, true},
  };
  for (const Case& c : cases) {
    scanCadenceInputs in;
    in.running = c.running;
    in.streamOpen = c.stream;
    in.scanning = c.scanning;
    in.sinceLastStart = c.since;
    in.interval = c.interval;
    EXPECT_EQ(consoleScanDue(in), c.due) << c.what;
  }
}

// A session of the relay with, when stream is set, an open console stream.
std::shared_ptr<sessionState> AddSession(RelayServer& r, const base::Clock& clock, bool stream) {
  auto s = std::make_shared<sessionState>();
  // Heard just now and proven, so the run's ticker does not end it while
  // the checks run.
  RelayServerPeer::lastHeard(*s) = clock.Now();
  RelayServerPeer::hasSessData(*s) = true;
  RelayServerPeer::id(*s) = stream ? 78 : 77;
  if (stream) {
    auto sock = relaySocket::Listen(false, "127.0.0.1", 0, "");
    if (!sock.ok()) {
      ADD_FAILURE() << sock.error_text();
      return nullptr;
    }
    RelayServerPeer::stream(*s).sock = *sock;
    RelayServerPeer::stream(*s).target = network::UDPEndpoint::Parse("127.0.0.1:9303");
  }
  auto l = RelayServerPeer::Lock(r);
  RelayServerPeer::sessions(r).insert(s);
  return s;
}

void EndSessions(RelayServer& r) {
  auto l = RelayServerPeer::Lock(r);
  for (auto& s : RelayServerPeer::sessions(r).takeAll()) s->closeResources();
}

TEST(ScanCadence, EveryTenSecondsOfRelayTimeWithOrWithoutSessionsNeverDuringAStream) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  ASSERT_TRUE(f.Start());  // the start's own full scan ran at once
  EXPECT_EQ(Owner(*f.relay).scanInterval(), kConsoleScanInterval);
  // A console that comes on after another is known.
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::SetConsoles(*f.relay, {Console("192.168.1.20", "K", HostState::kReady)});
  }
  f.net.consoles["192.168.1.20"] = Console("192.168.1.20", "K", HostState::kReady);
  f.net.consoles["192.168.1.21"] = Console("192.168.1.21", "New", HostState::kStandby);
  struct Step {
    const char* what;
    base::Duration advance;
    int sessions;  // 0, 1 without a stream, 2 one with a stream
    const char* want;  // "" no scan, "full" a subnet scan
  };
  const Step steps[] = {
      {"at once again", 0s, 0, ""},
      {"9 s on", 9s, 0, ""},
      {"10 s after the last", 1s, 0, "full"},
      {"a session without a stream", 10s, 1, "full"},
      {"a stream is open", 10s, 2, ""},
      {"still streaming, a minute on", 60s, 2, ""},
      {"the stream ended", 0s, 1, "full"},
  };
  for (const Step& st : steps) {
    f.clock.Advance(st.advance);
    EndSessions(*f.relay);
    if (st.sessions >= 1) {
      ASSERT_TRUE(AddSession(*f.relay, f.clock, st.sessions == 2));
    }
    const bool ran = Owner(*f.relay).cadenceTick({});
    const auto calls = f.net.takeCalls();
    std::string got;
    if (!calls.empty()) got = calls[0].op == "subnet" ? "full" : "quick";
    EXPECT_EQ(ran, !std::string(st.want).empty()) << st.what;
    EXPECT_EQ(got, st.want) << st.what;
  }
  EndSessions(*f.relay);
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
  f.relay->Stop();
  f.clock.Advance(1h);
  EXPECT_FALSE(Owner(*f.relay).cadenceTick({}));  // stopped: no scan
  EXPECT_TRUE(f.net.takeCalls().empty());
}

TEST(ScanCadence, AScanUnderWayStopsSendingWhenAStreamOpens) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  ASSERT_TRUE(f.Start());
  // A subnet scan that runs until it is stopped (5 s at most), then would
  // find a console.
  std::atomic<bool> entered{false}, stopped{false};
  Owner(*f.relay).hooks().scanLANSubnet = [&](const discovery::Scanner&, const std::string&, const std::string&,
                                              const std::set<std::string>&, std::stop_token st)
      -> base::Result<std::vector<ConsoleInfo>> {
    entered = true;
    for (int i = 0; i < 500 && !st.stop_requested(); i++) std::this_thread::sleep_for(10ms);
    stopped = st.stop_requested();
    return std::vector<ConsoleInfo>{Console("192.168.1.20", "K", HostState::kReady)};
  };
  f.clock.Advance(10s);
  std::thread tick([&] { EXPECT_TRUE(Owner(*f.relay).cadenceTick({})); });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  const auto t = std::chrono::steady_clock::now();
  ASSERT_TRUE(AddSession(*f.relay, f.clock, true));
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    Owner(*f.relay).streamOpeningLocked();  // as the stream open does
  }
  tick.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  EXPECT_TRUE(f.relay->consolesSnapshot().empty());  // the cut scan stored nothing
  // While the stream is open the next look sends nothing.
  entered = false;
  f.clock.Advance(10s);
  EXPECT_FALSE(Owner(*f.relay).cadenceTick({}));
  EXPECT_FALSE(entered.load());
  EndSessions(*f.relay);
  f.relay->Stop();
}

TEST(ScanCadence, TheRunsScanTaskFollowsTheRelayClock) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  Owner(*f.relay).hooks().scanPoll = 10ms;
  ASSERT_TRUE(f.Start());
  auto subnetScans = [&] {
    std::lock_guard<std::mutex> l(f.net.m);
    return std::count_if(f.net.calls.begin(), f.net.calls.end(),
                         [](const FakeNet::Call& c) { return c.op == "subnet"; });
  };
  // Virtual time stands still: no scan however long the task looks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(subnetScans(), 0);
  {
    std::lock_guard<std::mutex> l(f.net.m);
    f.net.consoles["192.168.1.20"] = Console("192.168.1.20", "K", HostState::kReady);
  }
  f.clock.Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return subnetScans() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return f.relay->consolesSnapshot().size() == 1; }));
  // During a stream the task sends nothing, whatever the clock says.
  ASSERT_TRUE(AddSession(*f.relay, f.clock, true));
  f.clock.Advance(30s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(subnetScans(), 1);
  EndSessions(*f.relay);
  EXPECT_TRUE(WaitFor([&] { return subnetScans() == 2; }));
  f.relay->Stop();
  EXPECT_EQ(subnetScans(), 2);
}

TEST(ConsoleListScan, OnlyWhenTheLastScanIsOlderThanTenSecondsOneAtATime) {
  ScanFixture f;
  ASSERT_TRUE(f.relay);
  ConsoleDiscovery& d = Owner(*f.relay);
  EXPECT_TRUE(d.claimListScan(f.clock.Now()));  // no scan ran yet
  EXPECT_FALSE(d.claimListScan(f.clock.Now()));  // one at a time
  d.releaseListScan();
  d.scan(true);
  ASSERT_TRUE(d.lastScan());
  EXPECT_EQ(*d.lastScan(), f.clock.Now());
  f.clock.Advance(10s);
  EXPECT_FALSE(d.claimListScan(f.clock.Now()));  // 10 s is not older than 10 s
  f.clock.Advance(1s);
  EXPECT_TRUE(d.claimListScan(f.clock.Now()));
  d.releaseListScan();
}

TEST(ConsoleListScan, ASecondListFromTheNextScanOnlyWhenItChangedAndNeverDuringAStream) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  ASSERT_TRUE(f.Start());
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sent;  // phone, list
  auto sender = [&](const char* who) {
    return [&, who](std::span<const uint8_t> b) {
      std::lock_guard<std::mutex> l(m);
      sent.emplace_back(who, std::string(b.begin(), b.end()));
    };
  };
  auto sentCount = [&] {
    std::lock_guard<std::mutex> l(m);
    return sent.size();
  };
  auto lastList = [&] {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> ips;
    if (auto j = base::ParseJson(sent.back().second); j && j->is_array())
      for (const auto& c : *j) ips.push_back(c.value("ip", ""));
    return ips;
  };
  auto subnetCalls = [&] {
    int n = 0;
    for (const auto& c : f.net.takeCalls()) n += c.op == "subnet";
    return n;
  };
  int phoneA = 0, phoneB = 0;
  ConsoleDiscovery& d = Owner(*f.relay);

  // The start's scan is fresh: no scan at once; the cadence's next scan
  // serves both phones' requests, and both hear of the console found.
  f.net.consoles["192.168.1.20"] = Console("192.168.1.20", "K", HostState::kReady, "Kitchen");
  EXPECT_FALSE(d.scanForConsoleList(&phoneA, sender("A")));
  EXPECT_FALSE(d.scanForConsoleList(&phoneB, sender("B")));
  EXPECT_EQ(subnetCalls(), 0);
  f.clock.Advance(10s);
  ASSERT_TRUE(d.cadenceTick({}));
  EXPECT_EQ(subnetCalls(), 1);
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(lastList(), (std::vector<std::string>{"192.168.1.20"}));

  // 11 s on another console came on: the request scans at once and the
  // second list names both; phone B did not ask again and hears nothing.
  f.net.consoles["192.168.1.21"] = Console("192.168.1.21", "N", HostState::kStandby, "New");
  f.clock.Advance(11s);
  ASSERT_TRUE(d.scanForConsoleList(&phoneA, sender("A")));
  ASSERT_TRUE(WaitFor([&] { return sentCount() == 3; }));
  EXPECT_EQ(subnetCalls(), 1);
  EXPECT_EQ(lastList(), (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(sent.back().first, "A");
  }

  // Unchanged by the next scan: nothing more.
  f.clock.Advance(11s);
  ASSERT_TRUE(d.scanForConsoleList(&phoneA, sender("A")));
  ASSERT_TRUE(WaitFor([&] { return subnetCalls() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sentCount(), 3u);

  // While a stream is open nothing is scanned and nobody waits: the scan
  // after the stream finds a console but sends no list.
  ASSERT_TRUE(AddSession(*f.relay, f.clock, true));
  f.clock.Advance(11s);
  EXPECT_FALSE(d.scanForConsoleList(&phoneA, sender("A")));
  EndSessions(*f.relay);
  EXPECT_EQ(subnetCalls(), 0);
  f.net.consoles["192.168.1.22"] = Console("192.168.1.22", "X", HostState::kReady);
  ASSERT_TRUE(d.cadenceTick({}));
  EXPECT_EQ(subnetCalls(), 1);
  EXPECT_EQ(sentCount(), 3u);
  f.relay->Stop();
}

TEST(RefreshNetworkAndConsoles, FullScanWhileRunningOnlyTheProfileOtherwise) {
  REQUIRE_PRIVATE_NETNS();
  RunningFixture f;
  ASSERT_TRUE(f.relay);
  std::atomic<int> changes{0};
  RelayServerPeer::SetOnChange(*f.relay, [&changes] { changes++; });
  f.net.lan = LAN("192.168.1.10", "255.255.255.0");
  // Stopped: no scan, but a forced notification.
  f.relay->RefreshNetworkAndConsoles();
  EXPECT_TRUE(f.net.takeCalls().empty());
  EXPECT_EQ(changes.load(), 1);

  ASSERT_TRUE(f.Start());  // its own first refresh ran a full scan
  f.net.consoles["192.168.1.20"] = Console("192.168.1.20", "K", HostState::kReady);
  const int before = changes.load();
  f.relay->RefreshNetworkAndConsoles();
  auto calls = f.net.takeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].op, "subnet");
  EXPECT_EQ(IPs(f.relay->consolesSnapshot()), (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_GT(changes.load(), before);
  // While a console stream is open the refresh leaves the consoles alone.
  ASSERT_TRUE(AddSession(*f.relay, f.clock, true));
  const int during = changes.load();
  f.relay->RefreshNetworkAndConsoles();
  EXPECT_TRUE(f.net.takeCalls().empty());
  EXPECT_GT(changes.load(), during);
  EndSessions(*f.relay);
  f.relay->Stop();
}

// ---------------------------------------------------------------------------
// The post-wake follow-up against the console simulator on loopback.

std::string ExeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.parent_path().string();
}

uint16_t FreeUDPPort(const char* ip) {
  auto s = network::ListenUDP4OnInterface(std::string(ip) + ":0", "");
  if (!s.ok()) return 0;
  auto ep = s.value().LocalEndpoint();
  return ep ? ep->port : 0;
}

class ConsoleSim {
 public:
  ConsoleSim(const TempDir& dir, std::vector<std::string> consoles) : log_(dir.file("sim.jsonl")) {
    const std::string bin = ExeDir() + "/ombrix-console-sim";
    if (::access(bin.c_str(), X_OK) != 0) return;
    port_ = FreeUDPPort("127.0.0.1");
    const uint16_t ps4 = FreeUDPPort("127.0.0.1");
    std::vector<std::string> args{bin, "--ps5-port", std::to_string(port_), "--ps4-port",
                                  std::to_string(ps4), "--log", log_, "--duration", "60"};
    for (auto& c : consoles) {
      args.push_back("--console");
      args.push_back(c);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ready_ = WaitFor([this] { return Count("\"ev\":\"ready\"") > 0; });
  }
  ~ConsoleSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Lines of the log holding every needle.
  int Count(const std::string& a, const std::string& b = "") const {
    std::ifstream f(log_);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
      n += line.find(a) != std::string::npos && (b.empty() || line.find(b) != std::string::npos);
    }
    return n;
  }
  int Searches(const std::string& console) const {
    return Count("\"kind\":\"SRCH\"", "\"local\":\"" + console + ":" + std::to_string(port_) + "\"");
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

struct SimFixture {
  TempDir dir;
  std::unique_ptr<RelayServer> relay;
  explicit SimFixture(uint16_t port, std::vector<std::string> statics, base::Duration wait) {
    RelayOptions o = testing::LoopbackOptions(dir);
    o.BindLoopbackOnly = false;  // the follow-up does nothing in loopback-only mode
    o.AllowLoopback = true;
    o.StaticPS5IPs = std::move(statics);
    relay = MakeRelay(o);
    if (!relay) return;
    Owner(*relay).hooks().probePort = port;
    Owner(*relay).hooks().postWakeWaits.fill(wait);
    Owner(*relay).hooks().postWakeProbeTimeout = 150ms;
    // Only the follow-up probes: the run's scan task does not look.
    Owner(*relay).hooks().scanPoll = std::chrono::hours(1);
  }
  bool followUpRunning() {
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::consoles(*relay).followUpRunning();
  }
};

#define REQUIRE_SIM(sim)                                                          \
  do {                                                                            \
    if (!(sim).port()) GTEST_SKIP() << "ombrix-console-sim is not built beside the test"; \
    ASSERT_TRUE((sim).ready());                                                   \
  } while (0)

TEST(PostWakeFollowUp, ReportsReadyOnceThenStopsProbing) {
  REQUIRE_PRIVATE_NETNS();
  TempDir simDir;
  ConsoleSim sim(simDir, {"ip=127.0.0.2,status=620,wake-after=500,name=Den,id=DEN1"});
  REQUIRE_SIM(sim);
  SimFixture f(sim.port(), {"127.0.0.2"}, 150ms);
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.relay->Start(0).ok());
  // The start's first scan finds the console in standby.
  ASSERT_TRUE(WaitFor([&] {
    auto h = f.relay->consolesSnapshot();
    return h.size() == 1 && h[0].State == HostState::kStandby;
  }));
  discovery::Scanner w = discovery::StandardRelayScanner();
  w.Port = sim.port();
  ASSERT_TRUE(w.Wake("127.0.0.2", "BEEF").ok());
  const int before = sim.Searches("127.0.0.2");
  Owner(*f.relay).handlePostWake("127.0.0.2", "");
  ASSERT_TRUE(WaitFor([&] { return CountLogs(*f.relay, "主机 Den 已开机就绪") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !f.followUpRunning(); }));
  auto hosts = f.relay->consolesSnapshot();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].State, HostState::kReady);
  EXPECT_EQ(hosts[0].HostID, "DEN1");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::consoles(*f.relay).wakeDeadlineCount(), 0u);  // the found host id's key too
  }
  // At least one standby check (a probe and its round-trip request) came
  // first, as the console takes 500 ms; no check follows the ready one.
  const int used = sim.Searches("127.0.0.2") - before;
  EXPECT_GE(used, 3);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sim.Searches("127.0.0.2") - before, used);
  EXPECT_EQ(CountLogs(*f.relay, "已开机就绪"), 1);
  f.relay->Stop();
}

TEST(PostWakeFollowUp, ASecondWakeCancelsTheFirstAndStopCancelsAny) {
  REQUIRE_PRIVATE_NETNS();
  TempDir simDir;
  ConsoleSim sim(simDir, {"ip=127.0.0.3,status=620,silent=1", "ip=127.0.0.4,status=200,name=Hall"});
  REQUIRE_SIM(sim);
  SimFixture f(sim.port(), {"127.0.0.9"}, 200ms);
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.relay->Start(0).ok());
  Owner(*f.relay).handlePostWake("127.0.0.3", "");
  Owner(*f.relay).handlePostWake("127.0.0.4", "");
  ASSERT_TRUE(WaitFor([&] { return CountLogs(*f.relay, "主机 Hall 已开机就绪") == 1; }));
  EXPECT_EQ(sim.Searches("127.0.0.3"), 0);  // the first follow-up never probed
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("127.0.0.3", "", f.relay->clock().Now()));
  }

  // A console that never answers: five checks, then the follow-up gives up
  // silently and clears its deadlines.
  Owner(*f.relay).handlePostWake("127.0.0.3", "ghost");
  ASSERT_TRUE(WaitFor([&] { return !f.followUpRunning(); }, 10000ms));
  EXPECT_EQ(sim.Searches("127.0.0.3"), 5);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("127.0.0.3", "ghost", f.relay->clock().Now()));
  }

  // Stop ends a follow-up in the middle of a long wait.
  Owner(*f.relay).hooks().postWakeWaits.fill(std::chrono::hours(1));
  Owner(*f.relay).handlePostWake("127.0.0.3", "");
  ASSERT_TRUE(f.followUpRunning());
  const auto t = std::chrono::steady_clock::now();
  f.relay->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 30s);
  EXPECT_FALSE(f.followUpRunning());
  EXPECT_EQ(sim.Searches("127.0.0.3"), 5);
}

}  // namespace
}  // namespace ombrix::relay
