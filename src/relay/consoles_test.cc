// Console scanning: static address parsing, merging, subnet choice, the
// scan's probe plan on a fake network, and storing a discovered console.

#include "support/console_test_support.h"

namespace ombrix::relay {
namespace {

using namespace console_testing;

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

}  // namespace
}  // namespace ombrix::relay
