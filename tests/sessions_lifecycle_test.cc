// Phone sessions end to end, the life of a session: the silence timeout on
// virtual time, bye, migration between addresses and families, change
// notifications, churn, sixteen phones at once and the eviction order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/random.h"
#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

[[maybe_unused]] const bool kPinned = PinToOneCpu();

// ---------------------------------------------------------------------------
// Silence timeout on virtual time.

TEST(SilenceTimeout, ThirtySecondsWithoutAnAuthenticatedDatagramEndTheSession) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.SyncByPing());  // lastHeard = now
  r.clock.Advance(30s);
  relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1) << "exactly 30 s is not yet silence";
  r.clock.Advance(15ms);
  relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
  EXPECT_EQ(r.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(r.Messages().back(), "会话已超时清理（ombrix-phone，共转发 0 包，NACK 补包 0 次）");
  EXPECT_TRUE(DrainQueued(phone->fd()).empty()) << "no bye to a timed-out phone";
  // Its datagrams are dropped from now on.
  r.Breathe();
  auto replies = peer.ExchangeKeepingWindow(peer.Next(pr::kTypePing, std::vector<uint8_t>(8, 1)));
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty());
}

TEST(SilenceTimeout, AnyAuthenticatedSessionDatagramKeepsTheSessionAlive) {
  const struct {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"ping", pr::kTypePing, {}},
      {"reliable ack", pr::kTypeReliableAck, std::vector<uint8_t>(8, 0)},
      {"media without a stream", pr::kTypeMedia, pr::EncodeMedia(7, 0, std::vector<uint8_t>(20, 1))},
      {"link report", pr::kTypeLinkReport, pr::EncodeLinkReport({})},
      {"path probe", pr::kTypePathProbe, pr::EncodePathProbe(1, 100, 100)},
      {"a relay-only type", pr::kTypeXORParity, std::vector<uint8_t>(10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackRelay r;
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);
    ASSERT_TRUE(peer.SyncByPing());
    r.clock.Advance(29s);
    ASSERT_TRUE(peer.ExchangeKeepingWindow(peer.Next(c.type, c.payload)));
    r.clock.Advance(29s);
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
    EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
    r.clock.Advance(1015ms);
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
    EXPECT_EQ(r.relay->ActiveSessionCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// Bye.

TEST(Bye, EndsTheSessionAtOnceAndLaterDatagramsAreDropped) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  auto s = phone->Hello(HelloWith(), 2000ms, 1);
  ASSERT_TRUE(s.ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.SyncByPing());
  auto later = peer.Next(pr::kTypePing, std::vector<uint8_t>(8, 2));
  r.clock.Advance(5s);
  auto replies = peer.ExchangeKeepingWindow(peer.Next(pr::kTypeBye, {}));
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty()) << "nothing answers a bye";
  EXPECT_EQ(r.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(r.LogCount("手机主动断开：ombrix-phone，共转发 0 包，NACK 补包 0 次"), 1);
  {
    auto l = ombrix::relay::RelayServerPeer::Lock(*r.relay);
    EXPECT_EQ(ombrix::relay::RelayServerPeer::lastDisconnectedClient(*r.relay), "ombrix-phone");
    EXPECT_EQ(ombrix::relay::RelayServerPeer::lastDisconnectedDur(*r.relay), base::Duration(5s));
  }
  // A datagram sealed before the bye, sent after it: dropped.
  replies = peer.ExchangeKeepingWindow(later);
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty());
}

// ---------------------------------------------------------------------------
// Migration: the phone's address changes (Wi-Fi to mobile data, a new NAT
// mapping); a second socket sends with the same session key.

TEST(Migration, TheSessionFollowsNewerDatagramsOnlyAndRepliesFollowIt) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.SyncByPing());
  const auto a = SeenAs(*phone);
  EXPECT_EQ(r.View(peer.id())->clientAddr, a);
  // A relay frame waiting for its ack, to see where its resend goes.
  auto replies = peer.ExchangeOpened(peer.Next(pr::kTypeReliableData, Frame(0, 0, pr::kCtrlConsoleListRequest, 0, "")));
  ASSERT_EQ(replies.size(), 2u);

  network::UDPSocket second = LoopbackSocket();
  const auto b = SeenAs(second);
  auto late = peer.Next(pr::kTypePing, Marked("late"));     // counter n
  auto moved = peer.Next(pr::kTypePing, Marked("moved"));   // counter n + 1
  ASSERT_TRUE(network::SendTo(second.fd(), moved, r.v4));
  EXPECT_EQ(PingMarkOn(second.fd(), peer), "moved");
  EXPECT_EQ(r.View(peer.id())->clientAddr, b);
  EXPECT_EQ(r.Migrations(), 1u);

  // The late datagram from the old address is fresh (out of order within the
  // window) and answered, but it does not pull the session back.
  phone->SendRaw(late);
  EXPECT_EQ(PingMarkOn(second.fd(), peer), "late");
  EXPECT_TRUE(DrainQueued(phone->fd()).empty());
  EXPECT_EQ(r.View(peer.id())->clientAddr, b);
  EXPECT_EQ(r.Migrations(), 1u);
  EXPECT_EQ(r.LogCount("连接无感迁移：" + a.ToString() + " → " + b.ToString()), 1);

  // Timer resends take the new path too.
  r.clock.Advance(150ms);
  relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
  auto resend = RecvRaw(second.fd(), 2000ms);
  ASSERT_TRUE(resend);
  auto o = peer.Open(*resend);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type, pr::kTypeReliableData);
  EXPECT_TRUE(DrainQueued(phone->fd()).empty());

  // On to IPv6: the reply socket changes with the address.
  network::UDPSocket third = LoopbackSocket(true);
  ASSERT_TRUE(network::SendTo(third.fd(), peer.Next(pr::kTypePing, Marked("v6")), r.v6));
  EXPECT_EQ(PingMarkOn(third.fd(), peer), "v6");
  auto v = r.View(peer.id());
  EXPECT_EQ(v->clientAddr, SeenAs(third, true));
  ASSERT_TRUE(v->replySock);
  EXPECT_TRUE(v->replySock->isIPv6);
  EXPECT_EQ(r.Migrations(), 2u);

  // And back to the first socket with a newer counter.
  phone->SendRaw(peer.Next(pr::kTypePing, Marked("home")));
  EXPECT_EQ(PingMarkOn(phone->fd(), peer), "home");
  EXPECT_EQ(r.View(peer.id())->clientAddr, a);
  EXPECT_EQ(r.Migrations(), 3u);
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

// ---------------------------------------------------------------------------
// What the user sees: session starts, moves and ends reach the relay's change
// callback (at most one call per 250 ms unless forced; virtual time moves a
// second before each event).

TEST(ChangeCallback, SessionEventsNotifyTheConsole) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  auto event = [&](const char* what, const std::function<void()>& fn) {
    SCOPED_TRACE(what);
    r.clock.Advance(1s);
    const int before = r.changes.load();
    fn();
    EXPECT_GT(r.changes.load(), before);
  };
  std::unique_ptr<SessionPeer> peer;
  event("a new session", [&] {
    ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
    peer = std::make_unique<SessionPeer>(*phone, r.pairing);
    ASSERT_TRUE(peer->SyncByPing());
  });
  network::UDPSocket second = LoopbackSocket();
  event("a migration", [&] {
    ASSERT_TRUE(network::SendTo(second.fd(), peer->Next(pr::kTypePing, Marked("moved")), r.v4));
    ASSERT_TRUE(RecvRaw(second.fd(), 2000ms));
    ASSERT_TRUE(network::SendTo(phone->fd(), peer->Next(pr::kTypePing, Marked("back")), r.v4));
    ASSERT_TRUE(RecvRaw(phone->fd(), 2000ms));
  });
  event("a timeout", [&] {
    r.clock.Advance(31s);
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
    ASSERT_EQ(r.relay->ActiveSessionCount(), 0);
  });
  auto other = r.Phone();
  event("a bye", [&] {
    ASSERT_TRUE(other->Hello(HelloWith(), 2000ms, 1).ok());
    SessionPeer p(*other, r.pairing);
    ASSERT_TRUE(p.SyncByPing());
    r.clock.Advance(1s);
    const int before = r.changes.load();
    other->Bye();
    ASSERT_TRUE(p.SyncByProbe());
    EXPECT_GT(r.changes.load(), before);
  });
}

// ---------------------------------------------------------------------------
// Session churn: each session has its own downlink task; ended sessions must
// not leave their threads behind while the relay runs on.

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(SessionChurn, TwoHundredSessionsLeaveNoThreadsBehind) {
  LoopbackRelay r({.maxSessions = 2});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  const int baseline = ThreadCount();
  for (int i = 0; i < 200; i++) {
    r.Breathe(1s);
    auto s = phone->Hello(HelloWith(), 2000ms, 1);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error_text();
    if (i % 2) {
      phone->Bye();  // ended by bye as well as by eviction
    }
  }
  SessionPeer probe(*phone, r.pairing);
  ASSERT_TRUE(probe.SyncByProbe());
  // The hellos without a session datagram are pending (bounded, and they
  // do not count against the limit) until their time runs out.
  EXPECT_LE(r.relay->ActiveSessionCount(), static_cast<int>(relay::kMaxPendingSessions) + 2);
  r.Breathe(relay::kPendingSessionTimeout);
  relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
  // Their downlink tasks end on their own after the close (bounded wait).
  for (int i = 0; i < 500 && ThreadCount() > baseline + 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadCount(), baseline + 2);
  EXPECT_LE(r.relay->ActiveSessionCount(), 2);
  EXPECT_EQ(r.TotalSessions(), 202u);
}

TEST(Migration, TwoPathsAtOnceNeverAnswerADatagramTwice) {
  // One phone sends over IPv4 and IPv6 at the same time (both receive tasks
  // of the relay work on the session at once and the session flips between
  // the paths). Each datagram is answered at most once, on one of the paths.
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  network::UDPSocket v4 = LoopbackSocket(false), v6 = LoopbackSocket(true);
  std::atomic<uint64_t> counter{100};
  constexpr int kPerPath = 400;
  auto sender = [&](const network::UDPSocket& sock, const network::UDPEndpoint& to) {
    for (int i = 0; i < kPerPath; i++) {
      const uint64_t c = counter.fetch_add(1);
      std::vector<uint8_t> ping(16, 0);
      base::PutU64(ping.data(), c);
      network::SendTo(sock.fd(), peer.Seal(pr::kTypePing, ping, c), to);
      if (i % 32 == 31) std::this_thread::sleep_for(1ms);  // keeps the receive buffers short
    }
  };
  {
    std::jthread a(sender, std::cref(v4), r.v4);
    std::jthread b(sender, std::cref(v6), r.v6);
  }
  std::set<uint64_t> answered;
  int duplicates = 0;
  for (const network::UDPSocket* sock : {&v4, &v6}) {
    while (auto d = RecvRaw(sock->fd(), 200ms)) {
      auto o = peer.Open(*d);
      ASSERT_TRUE(o);
      ASSERT_EQ(o->type, pr::kTypePing);
      duplicates += !answered.insert(base::GetU64(o->plaintext.data())).second;
    }
  }
  EXPECT_EQ(duplicates, 0);
  // Most datagrams are fresh enough; a loaded machine may delay one sender
  // past the window or overflow a receive buffer, so only a floor is set.
  EXPECT_GT(answered.size(), static_cast<size_t>(kPerPath / 4));
  EXPECT_GE(r.Migrations(), 1u);
  // The session is whole: the phone's own socket takes it back.
  auto home = peer.ExchangeKeepingWindow(peer.Seal(pr::kTypePing, Marked("home"), counter.fetch_add(1)));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->size(), 1u);
  EXPECT_EQ(r.View(peer.id())->clientAddr, SeenAs(*phone));
}

// ---------------------------------------------------------------------------
// The session limit's maximum of phones at once, each on its own thread:
// handshake, pings, a control request and bye, all concurrently on both
// loopback families.

TEST(ManyPhones, SixteenAtOnceEachGetTheirOwnSession) {
  LoopbackRelay r({.maxSessions = 16});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.relay->EffectiveMaxSessions(), 16);
  constexpr int kPhones = 16;
  std::vector<std::unique_ptr<phone::PhoneClient>> phones;
  for (int i = 0; i < kPhones; i++) phones.push_back(r.Phone(i % 2 == 1));
  std::vector<std::string> errors(kPhones);
  std::vector<uint64_t> ids(kPhones);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPhones; i++) {
      threads.emplace_back([&, i] {
        phone::PhoneClient& p = *phones[i];
        phone::HelloOptions h = HelloWith();
        h.clientName = "phone-" + std::to_string(i);
        auto s = p.Hello(h, 3000ms, 3);
        if (!s.ok()) {
          errors[i] = "hello: " + s.error_text();
          return;
        }
        ids[i] = s->id;
        for (int k = 0; k < 30; k++) {
          auto ping = p.Ping(3000ms, 20);
          if (!ping.ok()) {
            errors[i] = "ping " + std::to_string(k) + ": " + ping.error_text();
            return;
          }
        }
        auto list = p.Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList, 3000ms);
        if (!list.ok()) {
          errors[i] = "console list: " + list.error_text();
          return;
        }
      });
    }
  }
  for (int i = 0; i < kPhones; i++) EXPECT_EQ(errors[i], "") << "phone " << i;
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), static_cast<size_t>(kPhones));
  EXPECT_EQ(r.relay->ActiveSessionCount(), kPhones);
  for (auto& p : phones) p->Bye();
  for (auto& p : phones) {
    SessionPeer peer(*p, r.pairing);
    r.Breathe();
    ASSERT_TRUE(peer.SyncByProbe());
  }
  EXPECT_EQ(r.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(r.LogCount("手机主动断开：phone-"), kPhones);
}

// ---------------------------------------------------------------------------
// A new pairing secret unpairs every phone: sessions end with the restart,
// the old secret gets no pong and no hello-ack, the new config.json works.

TEST(NewPairingSecret, OldPhonesAreShutOutAndTheNewPairingWorks) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto old = r.Phone();
  ASSERT_TRUE(old->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer oldPeer(*old, r.pairing);
  ASSERT_TRUE(oldPeer.SyncByPing());

  ASSERT_TRUE(r.relay->RegenerateSecret().ok());
  ASSERT_TRUE(r.relay->IsRunning());
  ASSERT_EQ(r.relay->BoundPort(), r.port) << "the restart keeps the port";
  EXPECT_EQ(r.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(r.LogCount("已重新生成配对密钥，请使用 iPhone 重新扫码配对"), 1);

  r.Breathe();
  // No sentinel can be answered under the old key, so these wait briefly.
  old->SendRaw(oldPeer.Next(pr::kTypePing, Marked("old session")));
  EXPECT_FALSE(RecvRaw(old->fd(), 300ms)) << "the old session is gone";
  EXPECT_FALSE(old->Probe(300ms, 1).ok());
  EXPECT_FALSE(old->Hello(HelloWith(), 300ms, 1).ok());

  auto fresh = phone::LoadPairingFromConfig(r.dir.file("config.json"));
  ASSERT_TRUE(fresh.ok()) << fresh.error_text();
  EXPECT_NE(fresh->secret, r.pairing.secret);
  auto repaired = phone::PhoneClient::Open(*fresh, r.v4);
  ASSERT_TRUE(repaired.ok());
  ASSERT_TRUE((*repaired)->Probe(2000ms, 1).ok());
  ASSERT_TRUE((*repaired)->Hello(HelloWith(), 2000ms, 1).ok());
  EXPECT_TRUE((*repaired)->Ping(2000ms).ok());
}

// ---------------------------------------------------------------------------
// Session limit and eviction order.

TEST(SessionLimit, TheLeastRecentlyHeardMakesRoomAndTheEvictionIsLogged) {
  const struct {
    int limit;
    // h<n>: phone n says hello; p<n>: phone n pings; '+': one virtual second.
    const char* script;
    std::set<int> gone;
  } cases[] = {
      {1, "h0 p0 + h1 p1", {0}},
      {3, "h0 p0 + h1 p1 + h2 p2 + p0 + h3 p3", {1}},
      {2, "h0 + h1 + p0 p1 + h2 p2", {0}},  // equal lastHeard: connected earliest
      {3, "h0 p0 h1 p1 + h2 p2", {}},
      {2, "h0 p0 + h1 p1 + p0 + h2 p2 + h3 p3", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ": " << c.script);
    LoopbackRelay r({.maxSessions = c.limit});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.relay->EffectiveMaxSessions(), c.limit);
    const size_t logsBefore = r.Logs().size();
    std::vector<std::unique_ptr<phone::PhoneClient>> phones(4);
    std::vector<std::unique_ptr<SessionPeer>> peers(4);
    std::string_view sc = c.script;
    for (size_t i = 0; i < sc.size(); i++) {
      if (sc[i] == '+') {
        r.Breathe(1s);
      } else if (sc[i] == 'h') {
        int n = sc[++i] - '0';
        phones[n] = r.Phone();
        ASSERT_TRUE(phones[n]->Hello(HelloWith(), 2000ms, 1).ok());
        peers[n] = std::make_unique<SessionPeer>(*phones[n], r.pairing);
      } else if (sc[i] == 'p') {
        int n = sc[++i] - '0';
        ASSERT_TRUE(peers[n]->SyncByPing()) << "phone " << n;
      }
    }
    for (int n = 0; n < 4; n++) {
      if (!peers[n]) continue;
      SCOPED_TRACE(n);
      const bool gone = c.gone.count(n) != 0;
      EXPECT_EQ(r.View(peers[n]->id()).has_value(), !gone);
      auto replies = peers[n]->ExchangeKeepingWindow(peers[n]->Next(pr::kTypePing, std::vector<uint8_t>(8, 3)));
      ASSERT_TRUE(replies);
      EXPECT_EQ(replies->size(), gone ? 0u : 1u);
    }
    // Each eviction is logged once, naming the phone that left and the one
    // that came in; nothing else but arrivals and probes is logged.
    size_t evictions = 0;
    for (const std::string& m : r.Messages(logsBefore)) {
      if (m.rfind("已断开 ombrix-phone (127.0.0.1:", 0) == 0) {
        evictions++;
        EXPECT_NE(m.find("：新手机 ombrix-phone (127.0.0.1:"), std::string::npos) << m;
        EXPECT_NE(m.find("已达最大并发 " + std::to_string(c.limit) + " 台"), std::string::npos) << m;
        continue;
      }
      EXPECT_TRUE(m.rfind("手机已接入：", 0) == 0 || m.rfind("收到探测来自", 0) == 0) << m;
    }
    EXPECT_EQ(evictions, c.gone.size());
  }
}

}  // namespace
}  // namespace ombrix::sessions_test
