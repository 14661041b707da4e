// Admission and reply limits: the session limit and who makes room,
// replayed hellos of ended or forgotten sessions, and the budgets of
// replies to unproven senders and proven session addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/strings.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::Phone;
using testing::RelayFixture;

constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

// ---- Limits and eviction ----------------------------------------------------

TEST(Limits, WithALimitOfOneTheNewPhoneTakesThePlaceOnceItProvesItself) {
  RelayFixture f(1);
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0, "A"));
  a->ping();
  ASSERT_TRUE(a->receive());
  auto b = f.phone();
  ASSERT_TRUE(b->hello(0, "B"));
  // B is pending: A still has its place.
  a->ping();
  ASSERT_TRUE(a->receive());
  // B's first session datagram proves it: A makes room at once.
  b->ping();
  ASSERT_TRUE(b->receive());
  auto v = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].clientName, "B");
  EXPECT_EQ(f.logCount("手机主动断开"), 0);
  EXPECT_EQ(f.logCount("会话已超时清理"), 0);
  // The eviction is logged once, with both phones and the limit.
  EXPECT_EQ(f.logCount("已断开 A (" + a->endpoint().ToString() + ")：新手机 B (" +
                       b->endpoint().ToString() + ") 接入，已达最大并发 1 台"),
            1);
  a->ping();
  EXPECT_TRUE(a->nothingArrives());
  // A repeated hello of the session that is already in place evicts nothing.
  ASSERT_TRUE(b->hello(0, "B"));
  EXPECT_EQ(f.logCount("已断开 "), 1);
}

TEST(Limits, OnlyProvenSessionsCountAndTheLeastRecentlyHeardMakesRoom) {
  struct Case {
    const char* name;
    // For each of three existing sessions: sends a session datagram, and
    // the virtual time (ms) of its last datagram or hello.
    bool data[3];
    int heardAt[3];
    int evicted;  // -1: nobody (a pending session does not count)
  };
  const Case cases[] = {
      {"all proven: oldest lastHeard", {true, true, true}, {300, 100, 200}, 1},
      {"one never proved itself: room without eviction", {true, true, false}, {100, 200, 300}, -1},
      {"two pending", {false, true, false}, {250, 50, 200}, -1},
      {"equal lastHeard: connected first", {true, true, true}, {400, 400, 400}, 0},
  };
  for (const Case& c : cases) {
    RelayFixture f(3);
    ASSERT_TRUE(f.ok());
    std::vector<std::unique_ptr<Phone>> phones;
    base::MonoTime t0 = f.clock.Now();
    for (int i = 0; i < 3; i++) {
      phones.push_back(f.phone());
      f.clock.Advance(ms(1));
      ASSERT_TRUE(phones[i]->hello(0, "P" + std::to_string(i)));
    }
    // Bring each session to its last-heard time, in time order.
    std::vector<int> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int x, int y) { return c.heardAt[x] < c.heardAt[y]; });
    for (int i : order) {
      base::MonoTime at = t0 + ms(c.heardAt[i]);
      if (f.clock.Now() < at) f.clock.Advance(at - f.clock.Now());
      if (c.data[i]) {
        phones[i]->ping();
        ASSERT_TRUE(phones[i]->receive());
      } else {
        phones[i]->deliver(phones[i]->sealedHello(0, "P" + std::to_string(i)));
        ASSERT_TRUE(phones[i]->readHelloAck());
      }
    }
    f.clock.Advance(ms(1000));
    auto d = f.phone();
    ASSERT_TRUE(d->hello(0, "D")) << c.name;
    EXPECT_EQ(RelayServerPeer::sessionViews(*f.relay).size(), 4u) << c.name << ": the hello alone ends nobody";
    d->ping();
    ASSERT_TRUE(d->receive()) << c.name;
    std::set<std::string> names;
    for (const auto& v : RelayServerPeer::sessionViews(*f.relay)) names.insert(v.clientName);
    EXPECT_EQ(names.size(), c.evicted < 0 ? 4u : 3u) << c.name;
    if (c.evicted >= 0) {
      EXPECT_FALSE(names.count("P" + std::to_string(c.evicted))) << c.name;
    }
    EXPECT_TRUE(names.count("D")) << c.name;
    // An eviction is logged once, naming the phone that left.
    if (c.evicted >= 0) {
      EXPECT_EQ(f.logCount("已断开 P" + std::to_string(c.evicted) + " ("), 1) << c.name;
    }
    EXPECT_EQ(f.logCount("已断开 "), c.evicted >= 0 ? 1 : 0) << c.name;
    // Pending sessions end once their time is up; proven ones stay.
    f.clock.Advance(kPendingSessionTimeout);
    RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
    size_t proven = 0;
    for (const auto& v : RelayServerPeer::sessionViews(*f.relay)) proven += v.hasSessData ? 1 : 0;
    EXPECT_EQ(RelayServerPeer::sessionViews(*f.relay).size(), proven) << c.name;
    EXPECT_EQ(f.logCount("已断开 "), c.evicted >= 0 ? 1 : 0) << c.name << ": pending ones end silently";
  }
}

TEST(Limits, ReplayedHelloOfAnEvictedSessionCannotEvictLiveOnes) {
  RelayFixture f(2);
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  auto b = f.phone();
  auto c = f.phone();
  ASSERT_TRUE(a->hello(0, "A"));
  const std::vector<uint8_t> replayedHelloA = a->sealedHello(0, "A");
  a->ping();
  ASSERT_TRUE(a->receive());
  f.clock.Advance(ms(1));
  ASSERT_TRUE(b->hello(0, "B"));
  b->ping();
  f.clock.Advance(ms(1));
  ASSERT_TRUE(c->hello(0, "C"));
  c->ping();  // proves C: A, heard least recently, makes room
  b->receiveAll();
  c->receiveAll();
  // An attacker replays A's captured hello: nothing is answered, nothing
  // is evicted.
  for (int i = 0; i < 5; i++) a->deliver(replayedHelloA);
  EXPECT_TRUE(a->nothingArrives());
  std::set<std::string> names;
  for (const auto& v : RelayServerPeer::sessionViews(*f.relay)) names.insert(v.clientName);
  EXPECT_EQ(names, (std::set<std::string>{"B", "C"}));
}

// The relay forgets ended sessions' nonces when it restarts (and after 1024
// other sessions ended), so a captured hello may be taken for a new one.
// It stays pending: it never ends a live session, however often it comes,
// and a phone app that restarts still takes its old place at once.
TEST(Limits, ReplayedHellosAtTheLimitNeverEndALiveSessionAlsoAfterARestart) {
  RelayFixture f(2);
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0, "A"));
  const std::vector<uint8_t> capturedA = a->sealedHello(0, "A");
  a->ping();
  ASSERT_TRUE(a->receive());

  // The relay restarts: A's nonce is forgotten; the phones reconnect.
  f.relay->Stop();
  ASSERT_TRUE(f.relay->Start(0).ok());
  auto socks = RelayServerPeer::runSockets(*f.relay);
  f.v4 = socks.at(0);
  a->setRelaySocket(f.v4);
  base::RandomBytes(a->nonce);
  ASSERT_TRUE(a->hello(0, "A"));
  a->ping();
  ASSERT_TRUE(a->receive());
  f.clock.Advance(ms(10));
  auto b = f.phone();
  ASSERT_TRUE(b->hello(0, "B"));
  b->ping();
  ASSERT_TRUE(b->receive());

  // The attacker replays the captured pre-restart hello and a handful of
  // others from its own addresses and from the phones' own.
  auto attacker = f.phone();
  std::vector<std::vector<uint8_t>> captured = {capturedA};
  for (int i = 0; i < 40; i++) {
    auto other = f.phone();
    captured.push_back(other->sealedHello(0, "X" + std::to_string(i)));
  }
  for (int round = 0; round < 3; round++) {
    for (const auto& h : captured) {
      attacker->deliver(h);
      a->deliver(h);
    }
  }
  // Both phones still have their sessions, and at most the pending bound
  // of replays wait beside them.
  size_t proven = 0, pending = 0;
  for (const auto& v : RelayServerPeer::sessionViews(*f.relay)) (v.hasSessData ? proven : pending)++;
  EXPECT_EQ(proven, 2u);
  EXPECT_LE(pending, kMaxPendingSessions);
  a->receiveAll();
  for (Phone* p : {a.get(), b.get()}) {
    p->ping();
    EXPECT_TRUE(p->receive()) << "a replay ended a live session";
  }
  // The replays end on their own, silently.
  const size_t logs = f.relay->Logs().size();
  f.clock.Advance(kPendingSessionTimeout);
  a->ping();
  b->ping();
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  EXPECT_EQ(RelayServerPeer::sessionViews(*f.relay).size(), 2u);
  EXPECT_EQ(f.relay->Logs().size(), logs);

  // A's app restarts (new nonce, new socket): its first datagram takes the
  // place of the session heard least recently (its old one) at once.
  a->receiveAll();
  b->receiveAll();
  f.clock.Advance(ms(10));
  b->ping();
  ASSERT_TRUE(b->receive());
  auto a2 = f.phone();
  ASSERT_TRUE(a2->hello(0, "A"));
  a2->ping();
  ASSERT_TRUE(a2->receive()) << "the restarted app is served at once";
  EXPECT_FALSE(f.session(a->sessionId));
  EXPECT_TRUE(f.session(b->sessionId));
  EXPECT_TRUE(f.session(a2->sessionId));
}

// ---- Reply limits for unproven senders ---------------------------------------

TEST(UnprovenSenders, PongsAreRateLimitedPerAddress) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  const auto probe = phone->sealedProbe(1);
  for (int i = 0; i < 100; i++) phone->deliver(probe);
  auto burst = phone->socket().Drain(40);
  EXPECT_EQ(burst.size(), static_cast<size_t>(kUnprovenReplyBurstPerAddr));
  f.clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 100; i++) phone->deliver(probe);
  EXPECT_EQ(phone->socket().Drain(40).size(), static_cast<size_t>(kUnprovenRepliesPerSecPerAddr));
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).unprovenRepliesDropped.load(), 170u);
}

TEST(ReplyLimits, ProvenSessionAddressHasABudgetOfItsOwn) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  phone->ping();
  ASSERT_TRUE(phone->receive());
  // A probe captured and replayed 2000 times with the phone's own address
  // as source: at most the proven budget's burst is answered.
  const auto probe = phone->sealedProbe(1);
  for (int i = 0; i < 2000; i++) phone->deliver(probe);
  auto pongs = phone->socket().Drain(40);
  std::printf("2000 replayed probes from the session's address: %zu pongs\n", pongs.size());
  EXPECT_EQ(pongs.size(), static_cast<size_t>(kProvenReplyBurstPerAddr));
  // The budget refills at its rate, far above a real phone's probing.
  f.clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 100; i++) phone->deliver(probe);
  EXPECT_EQ(phone->socket().Drain(40).size(), static_cast<size_t>(kProvenRepliesPerSecPerAddr));
  // A flood of replays from other addresses uses the overall budget of
  // unproven senders, never the phone's.
  auto other = f.phone();
  for (int i = 0; i < 1000; i++) {
    network::UDPEndpoint spoofed = other->endpoint();
    spoofed.port = static_cast<uint16_t>(20000 + i);
    other->deliverFrom(probe, spoofed);
  }
  f.clock.Advance(std::chrono::seconds(1));
  phone->deliver(probe);
  EXPECT_TRUE(phone->readPong());
  // The session itself is untouched.
  phone->ping();
  EXPECT_TRUE(phone->receive());
}

TEST(UnprovenSenders, OverallLimitAndBoundedTables) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  const auto probe = phone->sealedProbe(1);
  auto fake = [](int i) {
    // Distinct loopback sources; nothing listens there.
    return network::UDPEndpoint(network::IPAddr::V4U32(0x7F000000u | (0x10000u + i)), 9);
  };
  for (int i = 0; i < 600; i++) phone->deliverFrom(probe, fake(i));
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).unprovenRepliesDropped.load(),
            600u - static_cast<uint64_t>(kUnprovenReplyBurstTotal));
  // Many seconds of a spoofed flood: the tables stay bounded.
  for (int round = 0; round < 30; round++) {
    f.clock.Advance(std::chrono::seconds(3));
    for (int i = 0; i < 600; i++) phone->deliverFrom(probe, fake(round * 600 + i));
  }
  EXPECT_LE(f.relay->Logs().size(), kMaxLogLines);
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_LE(RelayServerPeer::replyLimiter(*f.relay).trackedAddresses(), kMaxReplyBuckets);
  EXPECT_LE(RelayServerPeer::probeLogThrottle(*f.relay).size(), kMaxPingLogEntries);
}

TEST(UnprovenSenders, LogThrottleEntriesArePruned) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  const auto probe = phone->sealedProbe(1);
  for (int round = 0; round < 40; round++) {
    f.clock.Advance(std::chrono::seconds(3));
    for (int i = 0; i < 50; i++) {
      phone->deliverFrom(probe, network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.9"),
                                                     static_cast<uint16_t>(1000 + round * 50 + i)));
    }
  }
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_LT(RelayServerPeer::probeLogThrottle(*f.relay).size(), kMaxPingLogEntries / 2 + 60);
}

}  // namespace
}  // namespace ombrix::relay
