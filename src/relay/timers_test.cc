// Session timers on virtual time: the silence timeout, reliable
// retransmissions and the dead channel, the throughput window, and the
// bookkeeping of session ends.
#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::Phone;
using testing::RelayFixture;

// Drives the relay's two timer functions by hand on a virtual clock and checks what each tick
// leaves behind. A test moves the fixture's clock, may deliver datagrams through a Phone, calls a
// tick with the clock's time, then reads sessions, log lines, counters or the phone's socket. The
// ticks take the relay's mutex themselves, so a test may hold that lock only while it reads or
// sets fields, not across a tick. The last tests check the session-end bookkeeping without a tick.
constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

TEST(Timeout, SilentSessionEndsAfterMoreThan30Seconds) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0, "Quiet"));
  // The ping takes the session out of the pending state. A pending session ends by a different
  // rule and without a log line, so the log check below would fail without it.
  phone->ping();
  ASSERT_TRUE(phone->receive());
  f.clock.Advance(std::chrono::seconds(30));
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 1);  // exactly 30 s: not yet
  f.clock.Advance(ms(1));
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(f.logCount("会话已超时清理（Quiet，共转发 0 包，NACK 补包 0 次）"), 1);
  EXPECT_TRUE(phone->nothingArrives());  // no bye to a timed-out phone
  // Taken after the last tick, because the tick locks the same non-recursive mutex and would block
  // forever.
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_EQ(RelayServerPeer::lastDisconnectedClient(*f.relay), "Quiet");
  // Hello and ping share one virtual instant, so the session's length equals the silence: 30 s
  // plus the 1 ms step.
  EXPECT_EQ(RelayServerPeer::lastDisconnectedDur(*f.relay), std::chrono::seconds(30) + ms(1));
  EXPECT_DOUBLE_EQ(RelayServerPeer::completedSessionSec(*f.relay), 30.001);
}

TEST(Timeout, AnySessionDatagramKeepsTheSessionAlive) {
  RelayFixture f(4);
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  // Six steps of 20 s make 120 s, four times the silence limit, yet no single gap passes 30 s. The
  // session survives only if each datagram, of either type, renews its last-heard time.
  for (int i = 0; i < 6; i++) {
    f.clock.Advance(std::chrono::seconds(20));
    if (i % 2) {
      phone->ping();
    } else {
      phone->send(protocol::kTypeRSParity, {});  // unexpected type: still proof of life
    }
    RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
    EXPECT_EQ(f.relay->ActiveSessionCount(), 1) << i;
  }
  // A session that never sent a session datagram is pending: it ends
  // kPendingSessionTimeout after its hello, a repeated hello does not
  // extend that, and it leaves no log line (replayed hellos must not fill
  // the log).
  auto silent = f.phone();
  ASSERT_TRUE(silent->hello(0));
  // Counted after the hello, so lines written for the hello itself do not disturb the comparison
  // at the end.
  const size_t logsBefore = f.relay->Logs().size();
  f.clock.Advance(kPendingSessionTimeout - std::chrono::seconds(1));
  silent->deliver(silent->sealedHello(0));
  ASSERT_TRUE(silent->readHelloAck());
  // Keeps the first session's silence short, so the counts below change through the pending one
  // alone.
  phone->ping();
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 2);
  // Now exactly kPendingSessionTimeout after the first hello. The pending limit is inclusive,
  // unlike the silence limit, which must be exceeded. Had the repeated hello restarted the wait,
  // two sessions would remain.
  f.clock.Advance(std::chrono::seconds(1));
  phone->ping();
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 1);
  EXPECT_EQ(f.relay->Logs().size(), logsBefore);
}

TEST(Retransmit, UnackedFramesFollowTheBackoffAndADeadChannelEndsTheSession) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0, "Deaf"));
  auto s = f.session(phone->sessionId);
  const base::MonoTime sent = f.clock.Now();
  const std::vector<uint8_t> body = {'h', 'i'};
  // The returned frame is deliberately not sent to the phone, so each reliable data datagram read
  // below is a resend made by a tick.
  auto frames = RelayServerPeer::reliable(*s).Enqueue(0, 2, body, sent);
  ASSERT_EQ(frames.size(), 1u);

  std::vector<base::Duration> resendAt;
  base::MonoTime endedAt{};
  // 15 ms ticks for 14 s, with a ping every second: the phone is alive but
  // never acknowledges.
  for (int tick = 1; tick <= 14000 / 15; tick++) {
    f.clock.Advance(ms(15));
    // 66 ticks are 990 ms. The pings also end the pending state, so the session's end is logged.
    if (tick % 66 == 0) phone->ping();
    RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
    for (const auto& d : phone->socket().Drain(0)) {
      auto o = protocol::OpenWithAEAD(d, &*phone->sessionAEAD);
      ASSERT_TRUE(o);
      // Answers to the pings arrive on the same socket and are skipped.
      if (o->type != protocol::kTypeReliableData) continue;
      auto fr = protocol::DecodeReliableFrame(o->plaintext);
      ASSERT_TRUE(fr);
      EXPECT_EQ(fr->seq, 0u);
      EXPECT_EQ(std::vector<uint8_t>(fr->body.begin(), fr->body.end()), body);
      resendAt.push_back(f.clock.Now() - sent);
    }
    if (f.relay->ActiveSessionCount() == 0) {
      endedAt = f.clock.Now();
      break;
    }
  }
  // The timeouts grow by half each time, 150 to 225 to 337.5 to 506.25; the next step would be
  // 759.375 but stays at 600. Four growing ones and twenty of 600 ms make 24.
  ASSERT_EQ(resendAt.size(), 24u);
  // Each resend comes at the first 15 ms tick at or after its timeout:
  // 150, 225, 337.5, 506.25 ms, then 600 ms.
  const double timeouts[] = {150, 225, 337.5, 506.25};
  // Zero stands for the enqueue time, since resendAt holds offsets from it.
  base::Duration prev{};
  for (size_t i = 0; i < resendAt.size(); i++) {
    const double want = i < 4 ? timeouts[i] : 600;
    const double gap = std::chrono::duration<double, std::milli>(resendAt[i] - prev).count();
    EXPECT_GE(gap, want) << i;
    // A timeout can fall between ticks: 337.5 ms is first met at 345 ms, 7.5 ms late, and the next
    // wait starts from there.
    EXPECT_LT(gap, want + 15) << i;
    prev = resendAt[i];
  }
  ASSERT_NE(endedAt, base::MonoTime{});
  const double endMs = std::chrono::duration<double, std::milli>(endedAt - sent).count();
  // 150 + 225 + 337.5 + 506.25 + 20 * 600 = 13218.75 ms. A tick that finds the channel dead sends
  // nothing, so the end comes after the last resend. The upper bound grants 15 ms of lateness to
  // each of the 24 waits and one more tick.
  EXPECT_GT(endMs, 13218.75);
  EXPECT_LT(endMs, 13218.75 + 24 * 15 + 15);
  EXPECT_EQ(f.logCount("会话已超时清理（Deaf，"), 1);
}

TEST(Retransmit, AcknowledgedFramesAreNotResent) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  auto s = f.session(phone->sessionId);
  (void)RelayServerPeer::reliable(*s).Enqueue(0, 2, std::vector<uint8_t>{1}, f.clock.Now());
  // The lone frame has sequence number 0, and this ack covers it.
  phone->send(protocol::kTypeReliableAck, protocol::EncodeAck({1, 0}));
  // 1.5 s of ticks, long enough for four resends (about 150, 375, 720 and 1230 ms) if the ack had
  // been ignored.
  for (int i = 0; i < 100; i++) {
    f.clock.Advance(ms(15));
    RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  }
  EXPECT_TRUE(phone->socket().Drain(0).empty());
}

TEST(Retransmit, ResendsGoToTheCurrentAddressWithFreshCounters) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0));
  a->ping();
  auto first = a->receive();
  ASSERT_TRUE(first);
  auto s = f.session(a->sessionId);
  (void)RelayServerPeer::reliable(*s).Enqueue(0, 2, std::vector<uint8_t>{1}, f.clock.Now());
  // Plays the same phone after an address change: a new socket with the session id and key of the
  // first.
  Phone b(*f.relay, f.v4);
  b.sessionId = a->sessionId;
  b.sessionAEAD = a->sessionAEAD;
  b.send(protocol::kTypePing, {}, 10);
  // Waiting for the answer makes sure the relay has handled the ping, and so moved the session's
  // address, before the tick copies it.
  ASSERT_TRUE(b.receive());
  f.clock.Advance(ms(150));
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  auto resend = b.receive();
  ASSERT_TRUE(resend);
  EXPECT_EQ(resend->type, protocol::kTypeReliableData);
  // The two pings' answers took the first two server counters. A resend is sealed anew at send
  // time and takes the next one, since a nonce must not repeat under one key.
  EXPECT_EQ(resend->counter, protocol::kFirstServerNonce + 2);
  EXPECT_TRUE(a->nothingArrives(30));
}

TEST(Throughput, BytesPerSecondOverTheWindow) {
  struct Case {
    bool session;
    uint64_t bytes;
    int elapsedMs;
    uint64_t want;
    bool windowMoved;
  };
  // The rate is bytes divided by elapsed seconds: 1000 bytes in 800 ms give 1250. At 799 ms the
  // window is too short, so figure, byte count and window start all stay for a later tick.
  const Case cases[] = {
      {true, 1500000, 1000, 1500000, true},
      {true, 1000, 800, 1250, true},
      {true, 1000, 799, 777, false},  // too short: the previous figure stays
      {true, 0, 1000, 0, true},
      {false, 5000, 1000, 0, true},  // no session: 0 and the window restarts
  };
  for (const Case& c : cases) {
    RelayFixture f;
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    if (c.session) {
      ASSERT_TRUE(phone->hello(0));
    }
    {
      // The inner scope releases the lock before the tick needs it. 777 is a figure no case
      // computes, so finding it again means the tick left it alone.
      auto l = RelayServerPeer::Lock(*f.relay);
      RelayServerPeer::rateWindowStart(*f.relay) = f.clock.Now();
      RelayServerPeer::currentBytesPerSecond(*f.relay) = 777;
    }
    // Set after the hello, so handshake traffic cannot add to the case's byte count.
    RelayServerPeer::counters(*f.relay).rateWindowBytes = c.bytes;
    f.clock.Advance(ms(c.elapsedMs));
    RelayServerPeer::tickThroughputWindow(*f.relay, f.clock.Now());
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::currentBytesPerSecond(*f.relay), c.want) << c.bytes << "/" << c.elapsedMs;
    EXPECT_EQ(RelayServerPeer::rateWindowStart(*f.relay) == f.clock.Now(), c.windowMoved);
    EXPECT_EQ(RelayServerPeer::counters(*f.relay).rateWindowBytes.load(), c.windowMoved ? 0 : c.bytes);
  }
}

TEST(Throughput, StoppedRelayIsLeftAlone) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  f.relay->Stop();
  RelayServerPeer::counters(*f.relay).rateWindowBytes = 99;
  RelayServerPeer::tickThroughputWindow(*f.relay, f.clock.Now());
  RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
  // With no session, a running relay would have zeroed this counter, so 99 shows that the tick
  // returned early.
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).rateWindowBytes.load(), 99u);
}

TEST(SessionEnd, SummaryNamesOnlyTheFiguresThatHappened) {
  struct Case {
    uint64_t packets, nacks, fecPackets, fecRecovered, dedup;
    const char* want;
  };
  // Packets and NACKs are named even at zero. The FEC part appears with both figures once either
  // is non-zero, the dedup part only when its own count is.
  const Case cases[] = {
      {12, 3, 0, 0, 0, "Phone，共转发 12 包，NACK 补包 3 次"},
      {12, 3, 7, 0, 0, "Phone，共转发 12 包，NACK 补包 3 次，FEC 发包 7 / 现场直修 0"},
      {0, 0, 0, 2, 0, "Phone，共转发 0 包，NACK 补包 0 次，FEC 发包 0 / 现场直修 2"},
      {1, 0, 0, 0, 5, "Phone，共转发 1 包，NACK 补包 0 次，上行双发去重 5"},
      {9, 1, 4, 4, 2, "Phone，共转发 9 包，NACK 补包 1 次，FEC 发包 4 / 现场直修 4，上行双发去重 2"},
  };
  for (const Case& c : cases) {
    sessionState s;
    RelayServerPeer::clientName(s) = "Phone";
    RelayServerPeer::counters(s).packets = c.packets;
    RelayServerPeer::counters(s).nacks = c.nacks;
    RelayServerPeer::counters(s).fecPackets = c.fecPackets;
    RelayServerPeer::counters(s).fecRecovered = c.fecRecovered;
    RelayServerPeer::counters(s).uplinkDedupDropped = c.dedup;
    EXPECT_EQ(RelayServerPeer::sessionSummary(s), c.want);
  }
}

TEST(SessionEnd, CloseResourcesTwiceClosesEverythingOnce) {
  sessionState s;
  auto tcp = std::make_shared<TCPBridge>(1);
  auto udpSock = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(udpSock.ok());
  auto udp = std::make_shared<UDPBridge>(2, *udpSock, network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.1"), 9));
  RelayServerPeer::bridges(s).putTCP(tcp);
  RelayServerPeer::bridges(s).putUDP(udp);
  int cancels = 0;
  // This cancel only counts and does not close the socket, so the closed stream socket below is
  // the work of closeResources itself.
  RelayServerPeer::stream(s).cancel = [&] { cancels++; };
  auto stream = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(stream.ok());
  RelayServerPeer::stream(s).sock = *stream;
  RelayServerPeer::stream(s).target = network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.1"), 9);

  s.closeResources();
  s.closeResources();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE((*stream)->isClosed());
  EXPECT_FALSE(RelayServerPeer::stream(s).sock);
  EXPECT_FALSE(RelayServerPeer::stream(s).target);
  EXPECT_TRUE(tcp->isClosed());
  EXPECT_TRUE(tcp->isClosedByPeer());  // no close message goes to the phone
  EXPECT_TRUE(udp->isClosed());
  EXPECT_TRUE((*udpSock)->isClosed());
  EXPECT_EQ(RelayServerPeer::bridges(s).tcpCount(), 0u);
  EXPECT_EQ(RelayServerPeer::bridges(s).udpCount(), 0u);
  EXPECT_TRUE(RelayServerPeer::Downlink(s).closed);
  EXPECT_TRUE(RelayServerPeer::Downlink(s).taskStopped);
}

TEST(SessionEnd, NegativeDurationCountsAsZero) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  sessionState s;
  RelayServerPeer::clientName(s) = "Future";
  // Connected 5 s in the future, so the plain difference would be -5 s and would shrink the
  // running total.
  RelayServerPeer::connectedAt(s) = f.clock.Now() + std::chrono::seconds(5);
  auto l = RelayServerPeer::Lock(*f.relay);
  const double before = RelayServerPeer::completedSessionSec(*f.relay);
  RelayServerPeer::recordSessionEndedLocked(*f.relay, s, f.clock.Now());
  EXPECT_EQ(RelayServerPeer::lastDisconnectedDur(*f.relay), base::Duration::zero());
  // Exact comparison is fine here: adding zero leaves the double unchanged.
  EXPECT_EQ(RelayServerPeer::completedSessionSec(*f.relay), before);
  EXPECT_EQ(RelayServerPeer::lastDisconnectedClient(*f.relay), "Future");
}

}  // namespace
}  // namespace ombrix::relay
