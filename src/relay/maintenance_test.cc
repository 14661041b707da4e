// The maintenance schedule tick by tick, the recovery delays and the
// republish hook on virtual time, the network summary, and the endpoint
// refresh of a running relay with the network and the router replaced by
// stand-ins (in a private network namespace).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "network/stun.h"
#include "relay/endpoints.h"
#include "relay/maintenance.h"
#include "relay/server.h"
#include "relay/session.h"
#include "support/relay_peer.h"
#include "support/endpoint_test_support.h"
#include "support/private_netns.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using namespace endpoint_testing;

// ---------------------------------------------------------------------------
// The schedule.

struct TickCase {
  uint64_t tick;
  int sessions;
  const char* want;  // the plan as letters: F forced refresh, L light check,
                     // R refresh, Y light sync, M mapping renewal, P republish
};

std::string Letters(const tickPlan& p) {
  std::string s;
  if (p.forcedRefresh) s += 'F';
  if (p.lightCheck) s += 'L';
  if (p.refresh) s += 'R';
  if (p.lightSync) s += 'Y';
  if (p.renewMapping) s += 'M';
  if (p.republish) s += 'P';
  return s;
}

TEST(MaintenanceSchedule, TicksWithoutAndWithSessions) {
  // Console scans are not the tick's: they keep a 10 s cadence of their
  // own while no console stream is open (ConsoleDiscovery, consoles_test),
  // so a console that comes on is listed within 15 s.
  const TickCase cases[] = {
      // No session: ticks 1-3 only look at the addresses, every fourth tick
      // refreshes the endpoints.
      {1, 0, "L"}, {2, 0, "L"}, {3, 0, "L"}, {4, 0, "R"}, {8, 0, "R"},
      {20, 0, "R"}, {21, 0, "L"}, {40, 0, "R"},
      // Sessions: the light sync once a minute, nothing else.
      {1, 1, ""}, {3, 1, ""}, {4, 1, "Y"}, {20, 2, "Y"},
  };
  for (const TickCase& c : cases) {
    MaintenanceSchedule s;
    tickPlan p;
    for (uint64_t i = 1; i <= c.tick; i++) {
      tickInputs in;
      in.sessions = c.sessions;
      p = s.next(in);
    }
    EXPECT_EQ(Letters(p), c.want) << "tick " << c.tick << " sessions " << c.sessions;
  }
}

TEST(MaintenanceSchedule, RecoveryRenewalAndRepublishOnAnyTick) {
  MaintenanceSchedule s;
  tickInputs in;
  in.recoveryPending = true;
  EXPECT_EQ(Letters(s.next(in)), "F");  // tick 1, no session: forced refresh
  in.recoveryPending = false;
  in.ipv4Broken = true;
  EXPECT_EQ(Letters(s.next(in)), "F");  // tick 2: the socket is still missing
  in.sessions = 1;
  EXPECT_EQ(Letters(s.next(in)), "Y");  // tick 3 with a session: light sync only
  in.ipv4Broken = false;
  in.renewalDue = true;
  in.republishDue = true;
  // During a stream the mapping is still renewed and the advertisement
  // republished; nothing heavy runs.
  EXPECT_EQ(Letters(s.next(in)), "YMP");  // tick 4
  EXPECT_EQ(Letters(s.next(in)), "MP");   // tick 5
  EXPECT_EQ(s.ticks(), 5u);
}

TEST(MaintenanceSchedule, RecoveryDelaysDoubleUpTo15AndReset) {
  MaintenanceSchedule s;
  std::vector<int> got;
  for (int i = 0; i < 6; i++) {
    got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(s.recoveryDelay()).count()));
    s.recoveryDone(false);
  }
  EXPECT_EQ(got, (std::vector<int>{2, 4, 8, 15, 15, 15}));
  s.recoveryDone(true);
  EXPECT_EQ(s.recoveryDelay(), 2s);
}

TEST(Maintenance, RepublishHookIsDueSixHoursAfterTheLastPublish) {
  base::FakeClock clock;
  Maintenance m;
  EXPECT_FALSE(m.republishDue(clock.Now()));  // no hook: nothing to publish
  std::vector<bool> calls;
  m.setRepublishHook([&](bool force) { calls.push_back(force); });
  EXPECT_TRUE(m.republishDue(clock.Now()));  // never published
  m.notePublished(clock.Now());
  clock.Advance(6h - 1s);
  EXPECT_FALSE(m.republishDue(clock.Now()));
  clock.Advance(1s);
  EXPECT_TRUE(m.republishDue(clock.Now()));
  m.republish(true);
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  m.setRepublishHook(nullptr);
  EXPECT_FALSE(m.republishDue(clock.Now()));
  m.republish(true);  // no hook: no call
  EXPECT_EQ(calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// The summary line and its change key.

TEST(NetSummary, LineAndKey) {
  network::STUNResult stun{"203.0.113.5", 40123, false, 4};
  struct Case {
    netSummaryInput in;
    const char* line;
  };
  const Case cases[] = {
      {{"eth0", 2, stun, "203.0.113.5", true, "upnp", false},
       "网络刷新：网卡 eth0，活跃 IPv6 2 个，STUN=203.0.113.5:40123，路由器 WAN=203.0.113.5，UPnP 映射成功"},
      {{"eth0", 0, stun, "", true, "pcp", false}, "网络刷新：网卡 eth0，活跃 IPv6 0 个，STUN=203.0.113.5:40123，PCP 映射成功"},
      {{"eth0", 0, std::nullopt, "", true, "natpmp", false},
       "网络刷新：网卡 eth0，活跃 IPv6 0 个，STUN=失败，NAT-PMP 映射成功"},
      {{"bridge0(未就绪)", 0, std::nullopt, "", false, "", false}, "网络刷新：网卡 bridge0(未就绪)，活跃 IPv6 0 个，STUN=失败"},
      {{"eth0", 1, stun, "100.64.3.2", false, "", true},
       "网络刷新：网卡 eth0，活跃 IPv6 1 个，STUN=203.0.113.5:40123，路由器 WAN=100.64.3.2"
       "（双层 NAT：建议优先使用 IPv6 或路由器转发端口）"},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    EXPECT_EQ(BuildNetSummary(c.in).line, c.line);
    keys.insert(BuildNetSummary(c.in).key);
  }
  EXPECT_EQ(keys.size(), std::size(cases));
  EXPECT_EQ(BuildNetSummary(cases[0].in).key,
            "iface=eth0|v6=2|stun=203.0.113.5|wan=203.0.113.5|upnp=true|double=false|method=upnp");
}

// ---------------------------------------------------------------------------
// A running relay with stand-ins for the network and the router.

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(RefreshEndpoints, LearnsTheExternalEndpointAndLogsTheSummaryOnChange) {
  REQUIRE_PRIVATE_NETNS();
  MaintFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  RelayServerPeer::refreshEndpoints(*f.relay, {}, true);
  auto eps = f.endpoints();
  EXPECT_TRUE(Has(eps, "externalIPv4 11.22.33.2:" + f.port())) << ::testing::PrintToString(eps);
  EXPECT_TRUE(Has(eps, "lanIPv4 192.168.77.2:" + f.port()));
  EXPECT_EQ(RelayServerPeer::mappingMethod(*f.relay), "upnp");
  auto snap = f.relay->Snapshot();
  EXPECT_EQ(snap["routerWANIPv4"], "11.22.33.2");
  EXPECT_EQ(snap["portMappingMethod"], "upnp");
  EXPECT_EQ(snap["natSymmetric"], false);
  EXPECT_EQ(snap["routerDescription"], "Home Router 9000");
  EXPECT_EQ(snap["lastConsoleScanSec"], 0);  // the start's scan, on virtual time
  EXPECT_EQ(f.logCount("UPnP 映射成功"), 1);
  // The same result again: no new summary unless forced.
  RelayServerPeer::refreshEndpoints(*f.relay, {}, false);
  EXPECT_EQ(f.logCount("网络刷新："), 1);
  RelayServerPeer::refreshEndpoints(*f.relay, {}, true);
  EXPECT_EQ(f.logCount("网络刷新："), 2);
  // Ten minutes on, unforced, same LAN: the router is not asked again;
  // after more than 30 minutes it is.
  const int maps = f.router.traffic()[1];
  f.clock.Advance(10min);
  RelayServerPeer::refreshEndpoints(*f.relay, {}, false);
  EXPECT_EQ(f.router.traffic()[1], maps);
  f.clock.Advance(21min);
  RelayServerPeer::refreshEndpoints(*f.relay, {}, false);
  EXPECT_EQ(f.router.traffic()[1], maps + 1);
  // A clean stop removes the mapping this relay made.
  f.relay->Stop();
  EXPECT_EQ(f.router.unmappedFor, (std::vector<std::string>{"192.168.77.2/upnp"}));
  EXPECT_EQ(f.logCount("已移除路由器端口映射（UPnP）"), 1);
}

TEST(RefreshEndpoints, NATCasesAndMethods) {
  REQUIRE_PRIVATE_NETNS();
  struct Case {
    const char* name;
    std::optional<network::STUNResult> stun;
    std::string wan, method;
    const char* external;   // externalIPv4 endpoint host expected, "" none
    bool doubleNAT, symmetric;
    const char* summaryPart;
  };
  const Case cases[] = {
      {"stun and a public WAN", network::STUNResult{"11.22.33.2", 0, false, 4}, "11.22.33.2", "upnp", "11.22.33.2",
       false, false, "UPnP 映射成功"},
      {"CGNAT WAN behind a public STUN address", network::STUNResult{"203.0.113.5", 0, false, 4}, "100.64.3.2", "",
       "203.0.113.5", true, false, "双层 NAT"},
      {"CGNAT WAN, no STUN: nothing external", std::nullopt, "100.64.3.2", "upnp", "", true, false, "STUN=失败"},
      {"WAN 0.0.0.0, no STUN", std::nullopt, "0.0.0.0", "", "", false, false, "STUN=失败"},
      {"symmetric NAT through PCP", network::STUNResult{"11.22.33.2", 0, true, 4}, "11.22.33.2", "pcp", "11.22.33.2",
       false, true, "PCP 映射成功"},
      {"NAT-PMP", network::STUNResult{"11.22.33.2", 0, false, 4}, "11.22.33.2", "natpmp", "11.22.33.2", false, false,
       "NAT-PMP 映射成功"},
      {"STUN from inside a carrier network", network::STUNResult{"100.64.0.2", 0, false, 4}, "100.64.0.2", "upnp", "",
       true, false, "双层 NAT"},
      {"no answer from the router", network::STUNResult{"11.22.33.2", 0, false, 4}, "", "", "11.22.33.2", false, false,
       "STUN=11.22.33.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintFixture f;
    ASSERT_TRUE(f.relay);
    f.router.stun = c.stun;
    f.router.wan = c.wan;
    f.router.method = c.method;
    ASSERT_TRUE(f.Start());
    RelayServerPeer::refreshEndpoints(*f.relay, {}, true);
    auto eps = f.endpoints();
    const bool anyExternal = std::any_of(eps.begin(), eps.end(), [](const std::string& e) {
      return e.rfind("externalIPv4 ", 0) == 0;
    });
    if (std::string(c.external).empty()) {
      EXPECT_FALSE(anyExternal) << ::testing::PrintToString(eps);
    } else {
      EXPECT_TRUE(std::any_of(eps.begin(), eps.end(), [&](const std::string& e) {
        return e.rfind(std::string("externalIPv4 ") + c.external + ":", 0) == 0;
      })) << ::testing::PrintToString(eps);
    }
    for (const std::string& e : eps) EXPECT_EQ(e.find("100.64."), std::string::npos) << e;
    auto snap = f.relay->Snapshot();
    EXPECT_EQ(snap["isDoubleNAT"], c.doubleNAT);
    EXPECT_EQ(snap["natSymmetric"], c.symmetric);
    EXPECT_EQ(snap["portMappingMethod"], c.method);
    EXPECT_EQ(f.logCount(c.summaryPart), 1) << ::testing::PrintToString(f.relay->Logs());
    f.relay->Stop();
    EXPECT_EQ(f.router.traffic()[3], c.method.empty() ? 0 : 1);
  }
}

TEST(MaintenanceTick, LANReplacedWithoutSessionTheProfileFollowsWithinATick) {
  REQUIRE_PRIVATE_NETNS();
  MaintFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  RelayServerPeer::refreshEndpoints(*f.relay, {}, true);
  EXPECT_EQ(Letters(RelayServerPeer::maintenanceTick(*f.relay, {})), "L");  // unchanged: nothing
  {
    std::lock_guard<std::mutex> l(f.router.m);
    f.router.lan = LAN("192.168.77.9");
  }
  const int maps = f.router.traffic()[1];
  EXPECT_EQ(Letters(RelayServerPeer::maintenanceTick(*f.relay, {})), "L");
  auto eps = f.endpoints();
  EXPECT_TRUE(Has(eps, "lanIPv4 192.168.77.9:" + f.port())) << ::testing::PrintToString(eps);
  EXPECT_FALSE(Has(eps, "lanIPv4 192.168.77.2:" + f.port()));
  // The new LAN address is mapped, the old one's mapping removed first.
  EXPECT_EQ(f.router.traffic()[1], maps + 1);
  EXPECT_EQ(f.router.unmappedFor, (std::vector<std::string>{"192.168.77.2/upnp"}));
}

TEST(MaintenanceTick, DuringAStreamOnlyLightSyncAndTheMappingIsRenewedPastOneLease) {
  REQUIRE_PRIVATE_NETNS();
  MaintFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  RelayServerPeer::refreshEndpoints(*f.relay, {}, true);
  // A session with an open console stream.
  auto streamSock = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(streamSock.ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    auto s = std::make_shared<sessionState>();
    RelayServerPeer::id(*s) = 5;
    RelayServerPeer::lastHeard(*s) = f.clock.Now();
    RelayServerPeer::stream(*s).sock = *streamSock;
    RelayServerPeer::stream(*s).target = network::UDPEndpoint::Parse("127.0.0.1:9303");
    RelayServerPeer::sessions(*f.relay).insert(s);
  }
  const auto before = f.router.traffic();
  // A new global IPv6 address appears (on loopback, where this namespace
  // can bind it).
  {
    std::lock_guard<std::mutex> l(f.router.m);
    f.router.v6 = {"::1"};
  }
  std::string letters;
  int renews = 0;
  // 2 hours of ticks (15 s each) on virtual time: two lease lengths.
  for (int i = 0; i < 480; i++) {
    f.clock.Advance(15s);
    {
      auto l = RelayServerPeer::Lock(*f.relay);
      for (auto& s : RelayServerPeer::sessions(*f.relay).all()) RelayServerPeer::lastHeard(*s) = f.clock.Now();
    }
    const tickPlan p = RelayServerPeer::maintenanceTick(*f.relay, {});
    if (i < 4) letters += Letters(p) + ",";
    renews += p.renewMapping;
  }
  EXPECT_EQ(letters, ",,,Y,");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::globalIPv6s(*f.relay), (std::vector<std::string>{"::1"}));
  }
  EXPECT_TRUE(Has(f.endpoints(), "ipv6 [::1]:" + f.port()));
  const auto after = f.router.traffic();
  EXPECT_EQ(after[0], before[0]) << "no STUN during the stream";
  EXPECT_EQ(after[2], before[2]) << "no console scan during the stream";
  // Renewed every 27 minutes of a 60-minute lease: 4 times in 2 hours, so
  // the mapping never lapsed.
  EXPECT_EQ(renews, 4);
  EXPECT_EQ(after[1], before[1] + 4);
  EXPECT_EQ(RelayServerPeer::mappingMethod(*f.relay), "upnp");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    for (auto& s : RelayServerPeer::sessions(*f.relay).takeAll()) s->closeResources();
  }
}

TEST(MaintenanceTick, ARetiredIPv4SocketIsRecreatedOnTheSamePort) {
  REQUIRE_PRIVATE_NETNS();
  MaintFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  const uint16_t port = f.relay->BoundPort();
  RelaySocketPtr old;
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    old = RelayServerPeer::ipv4Sock(*f.relay);
    RelayServerPeer::ipv4Sock(*f.relay).reset();
  }
  ASSERT_TRUE(old);
  (void)old->closeOnce();
  // The port is free once the receive task has let go of the socket.
  std::weak_ptr<relaySocket> gone = old;
  old.reset();
  for (int i = 0; i < 500 && !gone.expired(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gone.expired());
  RelayServerPeer::networkRecoveryPending(*f.relay) = true;
  // With a session the light sync restores it; without one the forced
  // refresh does (and STUN is asked again).
  const int stuns = f.router.traffic()[0];
  RelayServerPeer::maintenanceRecover(*f.relay, {});
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    auto now = RelayServerPeer::ipv4Sock(*f.relay);
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->isClosed());
    EXPECT_EQ(now->localPort, port);
    EXPECT_EQ(RelayServerPeer::schedule(*f.relay).recoveryDelay(), 2s);
  }
  EXPECT_FALSE(RelayServerPeer::networkRecoveryPending(*f.relay).load());
  EXPECT_EQ(f.logCount("IPv4 监听套接字已自动恢复（UDP " + f.port() + "）"), 1);
  EXPECT_EQ(f.router.traffic()[0], stuns + 1);
}

TEST(MaintenanceTick, RepublishHookAfterSixHoursAndAfterAChangedRefresh) {
  REQUIRE_PRIVATE_NETNS();
  MaintFixture f;
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.Start());
  std::vector<bool> calls;
  std::mutex m;
  RelayServerPeer::maintenanceOwner(*f.relay).setRepublishHook([&](bool force) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(force);
  });
  RelayServerPeer::maintenanceOwner(*f.relay).notePublished(f.clock.Now());
  RelayServerPeer::refreshEndpoints(*f.relay, {}, true);  // a refresh republishes without force
  EXPECT_EQ(calls, (std::vector<bool>{false}));
  calls.clear();
  for (int i = 0; i < 6 * 240; i++) {  // six hours of ticks
    f.clock.Advance(15s);
    (void)RelayServerPeer::maintenanceTick(*f.relay, {});
  }
  // Each refresh of the schedule republishes without force; the forced one
  // comes once six hours have passed.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), true), 1);
  RelayServerPeer::maintenanceOwner(*f.relay).setRepublishHook(nullptr);
}

}  // namespace
}  // namespace ombrix::relay
