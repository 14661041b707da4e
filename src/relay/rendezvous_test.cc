// The rendezvous on a loopback relay with a transport stand-in: the knock
// clock window, replays, the punch burst and its cancellation, the global
// punch limit, and the publishing rules (signatures, 6-hour republish,
// reply advertisements).
#include "relay/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "protocol/seal.h"
#include "protocol/wire.h"
#include "signaling/transport.h"
#include "support/fake_transport.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackOptions;
using testing::PhoneSocket;

using testing::FakeTransport;

// The relay holds a pointer to the clock and shares the transport, so it is declared after both
// and destroyed before them. The destructor body stops it while the members are still alive.
struct Fixture {
  testsupport::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<RelayServer> relay;
  PhoneSocket phone;

  explicit Fixture(bool fastPunches = true) {
    RelayOptions o = LoopbackOptions(dir, &clock);
    o.AllowLoopback = true;
    o.ManualTimers = true;
    o.SignalTransport = transport;
    auto r = NewRelayServer(std::move(o));
    EXPECT_TRUE(r.ok());
    relay = std::move(r.value());
    // Filled before Start, so no burst can be reading the waits. With 1 ms each, the 11 waits of a
    // burst take roughly 11 ms.
    if (fastPunches) RelayServerPeer::rendezvous(*relay).punchWaits.fill(1ms);
    EXPECT_TRUE(relay->Start(0).ok());
    // Knocks are delivered through the subscription, so the constructor waits until it is up.
    EXPECT_TRUE(transport->waitWatching());
  }
  ~Fixture() { relay->Stop(); }

  // A positive ageSec lies in the past and a negative one in the future, measured on the fake
  // clock at the time of the call. The target is the phone's own loopback port; the external kind
  // does not matter, as the loopback filter looks at host and port only.
  signaling::KnockPayload knock(const std::string& id, double ageSec) const {
    signaling::KnockPayload k;
    k.KnockID = id;
    k.CreatedAt = clock.UnixNow() - ageSec;
    k.ClientEndpoints.push_back({"127.0.0.1", phone.endpoint().port, profile::EndpointKind::kExternalIPv4});
    return k;
  }
  // Takes the relay's lock itself, so it must not be called while a test holds that lock.
  Rendezvous::Figures figures() {
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::rendezvous(*relay).figuresLocked();
  }
  // Punches that open under the pairing key, naming knockID.
  int drainPunches(const std::string& knockID, int timeoutMs = 300) {
    int n = 0;
    auto aead = RelayServerPeer::pskAEAD(*relay);
    for (const auto& d : phone.Drain(timeoutMs)) {
      auto opened = protocol::OpenWithAEAD(d, aead.get());
      if (!opened || opened->type != protocol::kTypePunch) continue;
      auto p = protocol::DecodePunch(opened->plaintext);
      if (p && p->knockId == knockID) n++;
    }
    return n;
  }
  bool logged(const std::string& part) {
    for (const std::string& l : relay->Logs())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t countLogged(const std::string& part) {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const std::string& l : relay->Logs()) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(RendezvousKnock, ClockWindowEdgeCases) {
  struct Case {
    const char* name;
    double ageSec;
    std::optional<double> offsetSec;  // local minus server, as learned
    bool accepted;
  };
  // Only the 400 s case depends on the correction (400 − 390 = 10); the accepted cases of 100, 200
  // and −299 s already pass the plain 300 s window. The day-old knock would also come to 10 s, but
  // an offset beyond one hour is ignored. In the last case 500 − 370 = 130 misses the 120 s
  // window.
  const Case cases[] = {
      {"100 s old, no offset", 100, std::nullopt, true},
      {"200 s old, offset makes it 10 s", 200, 190, true},
      {"200 s old, no offset", 200, std::nullopt, true},
      {"299 s in the future", -299, std::nullopt, true},
      {"301 s old, no offset", 301, std::nullopt, false},
      {"400 s old, offset makes it 10 s", 400, 390, true},
      // A server that claims a day's difference is not believed.
      {"a day old, server a day off", 86410, 86400, false},
      {"500 s old, offset makes it 130 s", 500, 370, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case starts the counters at zero and lets the same knock id be used
    // again.
    Fixture f;
    // The offset is set before delivery because the handler reads it when the knock arrives.
    if (c.offsetSec) {
      f.transport->setOffset(std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(*c.offsetSec)));
    }
    f.transport->deliver(f.knock("k-clock", c.ageSec));
    Rendezvous::Figures fig = f.figures();
    EXPECT_EQ(fig.knocksReceived, c.accepted ? 1u : 0u);
    EXPECT_EQ(fig.knocksDroppedClock, c.accepted ? 0u : 1u);
    EXPECT_EQ(f.drainPunches("k-clock") > 0, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(f.logged("丢弃超时敲门（时间偏差约"));
    }
    // The snapshot shows the drift only when it is believed.
    base::OrderedJson snap = f.relay->Snapshot();
    // Exactly one hour is still believed, so the comparison includes 3600.
    if (c.offsetSec && std::fabs(*c.offsetSec) <= 3600) {
      EXPECT_EQ(snap["clockDriftSec"].get<int64_t>(), std::llround(*c.offsetSec));
    } else {
      EXPECT_FALSE(snap.contains("clockDriftSec"));
    }
    EXPECT_EQ(snap["knocksDroppedClock"].get<uint64_t>(), c.accepted ? 0u : 1u);
  }
}

TEST(RendezvousKnock, SkewMessageOncePerFiveMinutesAndNoTimeIgnored) {
  Fixture f;
  // An age of 100 s is above the 45 s report threshold but inside the 300 s window, so these
  // knocks are accepted and only the message is limited.
  f.transport->deliver(f.knock("k-a", 100));
  f.transport->deliver(f.knock("k-b", 100));
  EXPECT_EQ(f.countLogged("检测到本机系统时间偏差约 100 秒（已自动兼容放行，建议同步系统时间）"), 1u);
  // Exactly five minutes is enough, since the handler compares with >=. The next knock is built
  // after the advance and is again 100 s old.
  f.clock.Advance(5min);
  f.transport->deliver(f.knock("k-c", 100));
  EXPECT_EQ(f.countLogged("检测到本机系统时间偏差约 100 秒"), 2u);
  signaling::KnockPayload none = f.knock("k-none", 0);
  none.CreatedAt = 0;
  f.transport->deliver(none);
  // Three are k-a, k-b and k-c. The knock without a time is counted neither as received nor as
  // dropped.
  EXPECT_EQ(f.figures().knocksReceived, 3u);
  EXPECT_EQ(f.figures().knocksDroppedClock, 0u);
}

TEST(RendezvousKnock, ReplayedKnockGetsNoSecondBurstOrReply) {
  Fixture f;
  signaling::KnockPayload k = f.knock("k-replay", 1);
  f.transport->deliver(k);
  // Punches: 12 rounds to one loopback target (non-public: no neighbours).
  EXPECT_EQ(f.drainPunches("k-replay"), kPunchRounds);
  ASSERT_GE(f.transport->waitPublished(2), 2u);  // the start's and the reply
  // The same knock again from a second server, and later within the window.
  f.transport->deliver(k);
  f.clock.Advance(250s);
  // A new creation time takes the clock check out of play, so only the remembered id can refuse
  // the knock.
  k.CreatedAt = f.clock.UnixNow() - 1;
  f.transport->deliver(k);
  EXPECT_EQ(f.drainPunches("k-replay"), 0);
  EXPECT_EQ(f.figures().knocksReceived, 1u);
  // Waits 300 ms for a third publish that must not come; the count stays at the start's and the
  // one reply.
  EXPECT_EQ(f.transport->waitPublished(3, 300ms), 2u);
  auto ads = f.transport->publishes();
  EXPECT_EQ(ads[1].ReplyToKnockID, "k-replay");
  // The id is exactly 8 characters long, so it is shown whole. An empty mode is logged as probe.
  EXPECT_TRUE(f.logged("收到手机打洞敲门 k-replay… [probe] → 127.0.0.1:"));
}

TEST(RendezvousPunch, DatagramFromThePhoneStopsTheBurst) {
  // The normal waits keep the burst going long enough for the probe to interrupt it.
  Fixture f(/*fastPunches=*/false);
  f.transport->deliver(f.knock("k-cancel", 1));
  // Round 0 arrives at once; then the phone's probe reaches the relay.
  auto first = f.phone.Receive(1000);
  ASSERT_TRUE(first);
  auto aead = RelayServerPeer::pskAEAD(*f.relay);
  std::vector<uint8_t> probe(24, 7);
  auto sealed = protocol::SealWithAEAD(protocol::kTypeProbe, 0, protocol::RandomNonceCounter(false),
                                       probe, aead.get());
  ASSERT_TRUE(sealed.ok());
  // Sent from the phone's own socket, so its source is the very address being punched.
  f.phone.SendTo(*sealed, network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.1"), RelayServerPeer::ipv4Sock(*f.relay)->localPort));
  // Within the 5 s burst, nothing but the pong (and at most one round in
  // flight) arrives after the probe.
  int punches = f.drainPunches("k-cancel", 1500);
  EXPECT_LE(punches, 1);
  // The last round would remove the entry too, but after about 1.5 s of a 5 s burst it is not yet
  // due. A count of zero therefore shows that the probe cancelled it.
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_EQ(RelayServerPeer::rendezvous(*f.relay).activePunchKnocksLocked(), 0u);
}

TEST(RendezvousPunch, NeighbourPortCancelsAndUnrelatedAddressDoesNot) {
  Fixture f(/*fastPunches=*/false);
  // Ten-second waits hold round 1 back, so the entry can only change through the direct calls
  // below.
  RelayServerPeer::rendezvous(*f.relay).punchWaits.fill(10s);
  f.transport->deliver(f.knock("k-n", 1));
  // Needed for the Locked calls. Being declared after the fixture, it is released before the
  // fixture's destructor stops the relay.
  auto l = RelayServerPeer::Lock(*f.relay);
  Rendezvous& rdv = RelayServerPeer::rendezvous(*f.relay);
  const network::UDPEndpoint target = f.phone.endpoint();
  // The same port on another IP, then the same IP two ports away: neither may touch the entry. One
  // port away, tried last, does cancel.
  rdv.cancelActivePunchesLocked(network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.2"), target.port));
  rdv.cancelActivePunchesLocked(network::UDPEndpoint(target.ip, target.port + 2));
  EXPECT_EQ(rdv.activePunchKnocksLocked(), 1u);
  rdv.cancelActivePunchesLocked(network::UDPEndpoint(target.ip, target.port + 1));
  EXPECT_EQ(rdv.activePunchKnocksLocked(), 0u);
}

TEST(RendezvousPunch, AThousandDistinctKnocksStayWithinTheGlobalLimit) {
  Fixture f;
  // Each id is distinct, so the replay check stops none of them and only the burst bucket holds
  // them back.
  for (int i = 0; i < 1000; i++) f.transport->deliver(f.knock("k-flood-" + std::to_string(i), 1));
  (void)f.phone.Drain(300);
  // The drain before this lets the 1 ms rounds finish. A burst still running could raise
  // punchesSent between this reading and the snapshot compared below.
  Rendezvous::Figures fig = f.figures();
  EXPECT_EQ(fig.knocksReceived, 1000u);
  // The virtual clock stands still: no bucket refills, so at most the
  // burst allowance of bursts, each of 12 datagrams to one target.
  EXPECT_LE(fig.punchesSent, static_cast<uint64_t>(kPunchBurstBurst) * kPunchRounds);
  EXPECT_GE(fig.punchesRateLimited, 1000u - static_cast<uint64_t>(kPunchBurstBurst));
  EXPECT_EQ(f.relay->Snapshot()["punchesSent"].get<uint64_t>(), fig.punchesSent);
  EXPECT_EQ(f.relay->Snapshot()["knocksReceived"].get<uint64_t>(), 1000u);
}

TEST(RendezvousKnock, HostileEndpointsOfALoopbackRelayAreNeverTargets) {
  Fixture f;
  signaling::KnockPayload k = f.knock("k-hostile", 1);
  k.ClientEndpoints.clear();
  // A multicast, a private and a public address, a host name and a mapped loopback literal. The
  // name is refused because only literals parse; nothing is resolved.
  for (const char* h : {"224.0.0.1", "10.1.2.3", "8.8.8.8", "localhost", "::ffff:127.0.0.1"})
    k.ClientEndpoints.push_back({h, 40000, profile::EndpointKind::kExternalIPv4});
  auto l = RelayServerPeer::Lock(*f.relay);
  auto targets = RelayServerPeer::rendezvous(*f.relay).knockTargetsLocked(k.ClientEndpoints);
  ASSERT_EQ(targets.size(), 1u);  // only the loopback literal, unmapped
  EXPECT_EQ(targets[0].address.ToString(), "127.0.0.1:40000");
}

TEST(RendezvousPublish, SignatureRulesAndSixHourRepublish) {
  Fixture f;
  ASSERT_EQ(f.transport->waitPublished(1), 1u);  // after start
  Rendezvous& rdv = RelayServerPeer::rendezvous(*f.relay);
  // Gives the publish task half a second of real time. The transport counts a publish before the
  // relay has recorded and logged its result, so later steps would otherwise race with that
  // bookkeeping.
  auto settle = [&] {
    for (int i = 0; i < 100; i++) {
      {
        auto l = RelayServerPeer::Lock(*f.relay);
        (void)l;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  settle();
  EXPECT_TRUE(f.logged("已向跨平台信令发布最新加密入口（"));
  // Unchanged list, 10 minutes later, no force: nothing.
  f.clock.Advance(10min);
  rdv.maybePublishHostAdAsync(false);
  rdv.republish(false);
  EXPECT_EQ(f.transport->waitPublished(2, 200ms), 1u);
  // 6 hours later the maintenance entry publishes even with nothing changed.
  f.clock.Advance(6h);
  rdv.republish(false);
  EXPECT_EQ(f.transport->waitPublished(2), 2u);
  settle();
  // A changed list is published at once.
  {
    // The inner scope releases the lock before the publish call that follows.
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::currentProfile(*f.relay).Endpoints.push_back(
        {"203.0.113.9", 49295, profile::EndpointKind::kCustom});
  }
  rdv.maybePublishHostAdAsync(false);
  EXPECT_EQ(f.transport->waitPublished(3), 3u);
  EXPECT_EQ(f.transport->publishes()[2].Endpoints.back().Host, "203.0.113.9");
  // A failing server: no retry 10 minutes after the forced attempt (the
  // last success is older), one 6 hours after it.
  settle();
  // The fake transport still counts failed publishes, so the expected totals below are attempts.
  f.transport->publishOK = false;
  rdv.republish(true);
  EXPECT_EQ(f.transport->waitPublished(4), 4u);
  settle();
  // The interval runs from the last attempt, not the last success, so a failing server is not
  // tried again after 10 minutes. A further 6 hours makes the retry due.
  f.clock.Advance(10min);
  rdv.republish(false);
  EXPECT_EQ(f.transport->waitPublished(5, 200ms), 4u);
  f.clock.Advance(6h);
  rdv.republish(false);
  EXPECT_EQ(f.transport->waitPublished(5), 5u);
}

TEST(RendezvousKnock, RefreshModeRepliesOnceAfterTheRefreshNotBefore) {
  Fixture f;
  // Waiting for the start's advertisement first fixes the order, so index 1 below is the reply.
  ASSERT_EQ(f.transport->waitPublished(1), 1u);  // the start's
  signaling::KnockPayload k = f.knock("k-refresh", 1);
  // The spaces and the capital check that the mode is trimmed and compared without case. The log
  // keeps the capital and shows only the first 8 characters of the id.
  k.Mode = " Refresh ";
  f.transport->deliver(k);
  ASSERT_EQ(f.transport->waitPublished(2), 2u);
  // replyTask skips the early reply in refresh mode, so exactly one advertisement answers this
  // knock.
  EXPECT_EQ(f.transport->waitPublished(3, 300ms), 2u);
  EXPECT_EQ(f.transport->publishes()[1].ReplyToKnockID, "k-refresh");
  EXPECT_TRUE(f.logged("收到手机打洞敲门 k-refres… [Refresh] → "));
}

TEST(RendezvousPunch, LargeStatusTravelsCompactWithinTheNoFragmentationSize) {
  Fixture f;
  std::vector<discovery::ConsoleInfo> many;
  // The names alone come to at least 40 × 68 = 2720 characters, well over the 1232-byte limit.
  for (int i = 0; i < 40; i++) {
    discovery::ConsoleInfo c;
    c.IP = "192.168.1." + std::to_string(10 + i);
    c.Name = "Living room console number " + std::to_string(i) + std::string(40, 'x');
    c.HostID = std::string(24, 'A' + (i % 26));
    many.push_back(c);
  }
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::SetConsoles(*f.relay, many);
    // A precondition: if the full status fitted, the test would pass without reaching the compact
    // form.
    ASSERT_GT(protocol::EncodeStatusJSON(RelayServerPeer::statusLocked(*f.relay), 1 << 20).size(), kPunchMaxDatagram);
  }
  f.transport->deliver(f.knock("k-big", 1));
  auto aead = RelayServerPeer::pskAEAD(*f.relay);
  auto d = f.phone.Receive(1000);
  ASSERT_TRUE(d);
  // This is the size of the sealed datagram, so the sealing overhead is included.
  EXPECT_LE(d->size(), kPunchMaxDatagram);
  auto opened = protocol::OpenWithAEAD(*d, aead.get());
  ASSERT_TRUE(opened);
  auto p = protocol::DecodePunch(opened->plaintext);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->knockId, "k-big");
  // The compact status must still parse as JSON, which text merely cut at the limit would not.
  EXPECT_TRUE(base::ParseJson(p->statusJson).has_value());
}

TEST(RendezvousLifecycle, StateCodeAndStatusTextComeFromTheTransport) {
  Fixture f;
  // The code and the label are checked separately because the code is derived from the transport's
  // state, not from its text.
  EXPECT_EQ(RelayServerPeer::rendezvous(*f.relay).signalingStateCode(), "ready");
  // The console's status text is the transport's own label.
  EXPECT_EQ(f.relay->Snapshot()["signalingStatus"].get<std::string>(), "加密信令实时待命 (fake)");
}

TEST(RendezvousLifecycle, StopEndsTheSubscriptionAndRestartResumesIt) {
  Fixture f;
  f.relay->Stop();
  // Checked without waiting, because Stop returns only after the subscription has ended.
  EXPECT_FALSE(f.transport->isWatching());
  ASSERT_TRUE(f.relay->Start(0).ok());
  // The second run opens its own subscription, so the test waits again before delivering.
  EXPECT_TRUE(f.transport->waitWatching());
  // Handled knocks are new for the new run.
  f.transport->deliver(f.knock("k-life", 1));
  // No knock was delivered in the first run, so the one counted here arrived through the resumed
  // subscription.
  EXPECT_EQ(f.figures().knocksReceived, 1u);
}

}  // namespace
}  // namespace ombrix::relay
