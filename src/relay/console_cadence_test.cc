// Console scans of a running relay on virtual time: wake deadlines, the
// scan cadence (never during a console stream), the console-list scan and
// the forced refresh.
//
// The relay runs in the program's private network namespace; without the
// rights for that these tests skip.

#include "support/console_test_support.h"

namespace ombrix::relay {
namespace {

using namespace console_testing;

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

}  // namespace
}  // namespace ombrix::relay
