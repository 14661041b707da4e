// Phone sessions end to end: a relay run on loopback with its own sockets and
// receive tasks, driven over real UDP sockets by the phone-side client
// library; timers run on virtual time through direct tick calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/random.h"
#include "relay/session.h"
#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

[[maybe_unused]] const bool kPinned = PinToOneCpu();

using Raw = std::vector<std::vector<uint8_t>>;

std::string StatusText(const LoopbackRelay& r, int caps) {
  return "{\"name\":\"Sessions Relay\",\"port\":" + std::to_string(r.port) +
         ",\"globalIPv6s\":[\"::1\"],\"hosts\":[],\"relayVersion\":\"3.2.0\",\"capabilities\":" +
         std::to_string(caps) + "}";
}

// ---------------------------------------------------------------------------
// Probe and pong.

TEST(ProbePong, StatusKeysInWireOrderOnBothFamilies) {
  for (bool lowMem : {false, true}) {
    SCOPED_TRACE(lowMem ? "low memory" : "normal");
    LoopbackRelay r({.lowMem = lowMem});
    ASSERT_TRUE(r.ok()) << r.error;
    for (bool v6 : {false, true}) {
      auto phone = r.Phone(v6);
      ASSERT_TRUE(phone);
      auto pong = phone->Probe(2000ms, 1);
      ASSERT_TRUE(pong.ok()) << pong.error_text();
      // Byte-exact: the key order is part of the wire contract.
      EXPECT_EQ(pong->statusJson, StatusText(r, lowMem ? 0x77 : 0x7F));
    }
  }
}

TEST(ProbePong, RepeatedProbesFromOneAddressLogOnceEveryTwoSeconds) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  // The log line is written after the pong goes out: each probe's pong also
  // proves the previous probe's handling complete.
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  r.clock.Advance(1999ms);
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  const std::string line = "收到探测来自 " + SeenAs(*phone).ToString() + " → 已回 pong";
  EXPECT_EQ(r.LogCount(line), 1);
  r.clock.Advance(1ms);
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  EXPECT_EQ(r.LogCount(line), 2);
}

// ---------------------------------------------------------------------------
// Datagrams that fail a check get nothing back and leave no log line.

struct DropCase {
  const char* name;
  // Builds the datagrams of the case from a live session.
  std::function<Raw(SessionPeer&)> build;
};

std::vector<uint8_t> Flip(std::vector<uint8_t> d, size_t bit) {
  d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return d;
}

TEST(SilentDrops, NothingComesBackForAnyFailedCheck) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.SyncByPing());  // the address is proven from here on

  const auto pairing = peer.pairingAEAD();
  pr::AEAD wrongKey(std::array<uint8_t, 32>{1, 2, 3});
  auto probePt = [] {
    pr::Probe p;
    p.echo = 42;
    return pr::EncodeProbe(p);
  };
  auto sealedProbe = [&](const pr::AEAD& k, std::vector<uint8_t> pt) {
    return pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), pt, &k).value();
  };
  auto helloPt = [] {
    pr::Hello h;
    base::RandomBytes(h.clientNonce);
    h.clientName = "dropper";
    h.capabilities = 0x7F;
    return pr::EncodeHello(h);
  };
  std::vector<uint8_t> ping16(16, 0xAB);

  const std::vector<DropCase> cases = {
      {"empty datagram", [](SessionPeer&) { return Raw{{}}; }},
      {"33 bytes: one short of an empty envelope",
       [&](SessionPeer&) {
         auto d = sealedProbe(pairing, probePt());
         d.resize(33);
         return Raw{d};
       }},
      {"probe under a wrong key", [&](SessionPeer&) { return Raw{sealedProbe(wrongKey, probePt())}; }},
      {"probe with 23 plaintext bytes",
       [&](SessionPeer&) {
         auto pt = probePt();
         pt.resize(23);
         return Raw{sealedProbe(pairing, pt)};
       }},
      {"probe with version 2",
       [&](SessionPeer&) {
         auto d = sealedProbe(pairing, probePt());
         d[0] = 0x02;
         return Raw{d};
       }},
      {"authentic envelopes of unknown or relay-only types",
       [&](SessionPeer& p) {
         Raw out;
         for (uint8_t t : {0, 2, 4, 5, 6, 7, 15, 18, 31, 38, 47, 52, 255})
           out.push_back(SealUnchecked(t, 0, pr::RandomNonceCounter(false), probePt(), pairing));
         uint64_t c = 1u << 20;
         for (uint8_t t : {0, 7, 18, 38, 47, 52, 255})
           out.push_back(SealUnchecked(t, p.id(), c++, ping16, p.sessionAEAD()));
         return out;
       }},
      {"hello under a wrong key",
       [&](SessionPeer&) {
         return Raw{pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), helloPt(), &wrongKey).value()};
       }},
      {"hello whose name runs past the end",
       [&](SessionPeer&) {
         auto pt = helloPt();
         pt.resize(20 + 3);  // name length 7, only 3 bytes of it
         return Raw{pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), pt, &pairing).value()};
       }},
      {"session ping under the pairing key",
       [&](SessionPeer& p) {
         return Raw{pr::SealWithAEAD(pr::kTypePing, p.id(), 1u << 21, ping16, &pairing).value()};
       }},
      {"session ping for an unknown session id",
       [&](SessionPeer& p) { return Raw{p.Seal(pr::kTypePing, ping16, (1u << 21) + 1, p.id() ^ 1)}; }},
      {"session ping with the relay's direction bit",
       [&](SessionPeer& p) { return Raw{p.Seal(pr::kTypePing, ping16, pr::kDirectionBit | ((1u << 21) + 2))}; }},
      {"session ping with counter 0",
       [&](SessionPeer& p) { return Raw{SealUnchecked(pr::kTypePing, p.id(), 0, ping16, p.sessionAEAD())}; }},
      {"every single-bit flip of a session ping",
       [&](SessionPeer& p) {
         Raw out;
         auto d = p.Seal(pr::kTypePing, ping16, (1u << 21) + 3);
         for (size_t bit = 0; bit < d.size() * 8; bit++) out.push_back(Flip(d, bit));
         return out;
       }},
      {"every single-bit flip of a probe",
       [&](SessionPeer&) {
         Raw out;
         auto d = sealedProbe(pairing, probePt());
         for (size_t bit = 0; bit < d.size() * 8; bit++) out.push_back(Flip(d, bit));
         return out;
       }},
      {"every truncation of a session ping and of a hello",
       [&](SessionPeer& p) {
         Raw out;
         auto d = p.Seal(pr::kTypePing, ping16, (1u << 21) + 4);
         for (size_t n = 0; n < d.size(); n++) out.emplace_back(d.begin(), d.begin() + n);
         auto h = pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), helloPt(), &pairing).value();
         for (size_t n = 0; n < h.size(); n++) out.emplace_back(h.begin(), h.begin() + n);
         return out;
       }},
      {"a session ping replayed byte for byte",
       [&](SessionPeer& p) {
         auto d = p.Next(pr::kTypePing, ping16);
         p.Exchange(d);  // first copy: answered (outside the check)
         return Raw{d, d};
       }},
      {"STUN binding success look-alike on the IPv4 socket",
       [&](SessionPeer&) {
         std::vector<uint8_t> stun(48, 0);
         stun[0] = 0x01;
         stun[1] = 0x01;
         stun[4] = 0x21;
         stun[5] = 0x12;
         stun[6] = 0xA4;
         stun[7] = 0x42;
         return Raw{stun};
       }},
  };

  const size_t logsBefore = r.Logs().size();
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    Raw datagrams = c.build(peer);
    ASSERT_TRUE(peer.SyncByPing()) << "the session stopped answering";
    const base::MonoTime heard = r.View(peer.id())->lastHeard;
    r.clock.Advance(1s);
    for (const auto& d : datagrams) phone->SendRaw(d);
    // A probe as the sentinel: it leaves lastHeard alone.
    auto replies = peer.SyncByProbe();
    ASSERT_TRUE(replies);
    EXPECT_TRUE(replies->empty()) << replies->size() << " replies";
    EXPECT_EQ(r.View(peer.id())->lastHeard, heard) << "a dropped datagram counted as a sign of life";
  }
  // The sentinels' probe lines are the only new lines.
  for (const std::string& m : r.Messages(logsBefore)) EXPECT_EQ(m.rfind("收到探测来自 ", 0), 0u) << m;
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

// ---------------------------------------------------------------------------
// Hello and hello-ack.

TEST(Hello, AcceptedDatagramSize) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  const struct {
    uint16_t requested, accepted;
  } cases[] = {{0, 1200}, {1, 1}, {900, 900}, {1200, 1200}, {1201, 1200}, {1500, 1200}, {65535, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    r.Breathe();
    auto phone = r.Phone();
    auto s = phone->Hello(HelloWith(0x7F, c.requested), 2000ms, 1);
    ASSERT_TRUE(s.ok()) << s.error_text();
    EXPECT_EQ(s->acceptedSize, c.accepted);
    EXPECT_NE(s->id, 0u);
  }
}

TEST(Hello, CapabilitiesAreTheRequestAndTheOffer) {
  const struct {
    uint16_t requested;
    bool withCaps;
    bool lowMem;
    uint16_t negotiated;
    const char* label;  // suffix of the connection log line
  } cases[] = {
      {0x7F, true, false, 0x7F, " [v3 智能抗弱网]"},
      {0xFFFF, true, false, 0x7F, " [v3 智能抗弱网]"},
      {0x0010, true, false, 0x10, " [v3 智能抗弱网]"},
      {0x0005, true, false, 0x05, " [v2 智能抗丢包]"},
      {0x0080, true, false, 0, ""},
      {0, true, false, 0, ""},
      {0x7F, false, false, 0, ""},
      {0xFFFF, true, true, 0x77, " [v3 智能抗弱网]"},
      {0x0008, true, true, 0, ""},
      {0x0009, true, true, 0x01, " [v2 智能抗丢包]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "requested 0x" << c.requested << " caps " << c.withCaps
                                    << " lowMem " << c.lowMem);
    LoopbackRelay r({.lowMem = c.lowMem});
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    auto s = phone->Hello(HelloWith(c.requested, 0, c.withCaps), 2000ms, 1);
    ASSERT_TRUE(s.ok()) << s.error_text();
    EXPECT_EQ(s->capabilities, c.negotiated);
    EXPECT_EQ(s->statusJson, StatusText(r, c.lowMem ? 0x77 : 0x7F));
    auto v = r.View(s->id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->capabilities, c.negotiated);
    SessionPeer peer(*phone, r.pairing);
    ASSERT_TRUE(peer.SyncByPing());  // the hello's log line is written after its ack
    const std::string line = "手机已接入：ombrix-phone via 127.0.0.1:" +
                             std::to_string(phone->LocalEndpoint()->port) + c.label;
    EXPECT_EQ(r.Messages().back(), line);
  }
}

TEST(Hello, TheClientNameIsTrimmedAndDefaultsToIPhone) {
  const struct {
    std::string sent, known;
  } cases[] = {
      {"", "iPhone"},
      {" \t ", "iPhone"},
      {"  Pixel 8  ", "Pixel 8"},
      {"张三的 iPhone", "张三的 iPhone"},
  };
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    r.Breathe();
    auto phone = r.Phone();
    phone::HelloOptions h = HelloWith(0);
    h.clientName = c.sent;
    auto s = phone->Hello(h, 2000ms, 1);
    ASSERT_TRUE(s.ok()) << s.error_text();
    SessionPeer peer(*phone, r.pairing);
    ASSERT_TRUE(peer.SyncByPing());
    EXPECT_EQ(r.View(s->id)->clientName, c.known);
    EXPECT_EQ(r.LogCount("手机已接入：" + c.known + " via " + SeenAs(*phone).ToString()), 1);
  }
}

TEST(Hello, RepeatedWithTheSameClientNonceIsTheSameSession) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  auto first = phone->Hello(HelloWith(), 2000ms, 1);
  ASSERT_TRUE(first.ok());

  // The hello-ack was "lost": the phone repeats the hello, here from a new
  // socket (its NAT mapping changed meanwhile).
  auto again = r.Phone();
  phone::HelloOptions h = HelloWith(0x10);
  h.clientNonce = first->clientNonce;
  r.Breathe();
  auto second = again->Hello(h, 2000ms, 1);
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->serverNonce, first->serverNonce);
  EXPECT_EQ(second->capabilities, 0x10);
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
  EXPECT_EQ(r.TotalSessions(), 1u);
  EXPECT_EQ(r.LogCount("手机已接入"), 1);

  // The same key: the repeated phone talks in the session, and replies follow it.
  auto ping = again->Ping(2000ms, 20);
  ASSERT_TRUE(ping.ok()) << ping.error_text();
  EXPECT_TRUE(ping->relayClockMs.has_value());
  EXPECT_EQ(r.View(first->id)->clientAddr, SeenAs(*again));
}

TEST(Hello, RepeatedAfterSessionDataDoesNotMoveTheSession) {
  // A hello travels under the pairing key without replay protection, so a
  // copy can come from anywhere; once the session has spoken, a repeat only
  // gets the same hello-ack and leaves the reply path alone.
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  auto first = phone->Hello(HelloWith(), 2000ms, 1);
  ASSERT_TRUE(first.ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.SyncByPing());

  auto copy = r.Phone();
  phone::HelloOptions h = HelloWith(0);
  h.clientNonce = first->clientNonce;
  auto again = copy->Hello(h, 2000ms, 1);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->capabilities, first->capabilities) << "a repeat after session data changes nothing";
  auto v = r.View(first->id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->clientAddr, SeenAs(*phone));
  EXPECT_EQ(v->capabilities, first->capabilities);
  ASSERT_TRUE(peer.SyncByPing()) << "replies still reach the phone";
  EXPECT_TRUE(DrainQueued(copy->fd()).empty());
}

TEST(Hello, NewClientNonceIsANewSessionWithANewKey) {
  LoopbackRelay r({.maxSessions = 2});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  auto a = phone->Hello(HelloWith(), 2000ms, 1);
  ASSERT_TRUE(a.ok());
  r.Breathe();
  auto b = phone->Hello(HelloWith(), 2000ms, 1);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->serverNonce, b->serverNonce);
  EXPECT_EQ(r.relay->ActiveSessionCount(), 2);
}

// ---------------------------------------------------------------------------
// Pings.

TEST(Ping, ReplySizesAndTheRelayClock) {
  const struct {
    uint16_t caps;
    size_t size;
    size_t replySize;
    bool clock;
  } cases[] = {
      {0x7F, 0, 0, false},   {0x7F, 5, 5, false},   {0x7F, 11, 11, false}, {0x7F, 12, 16, true},
      {0x7F, 20, 16, true},  {0x7F, 1000, 16, true}, {0x6F, 5, 5, false},  {0x6F, 12, 12, false},
      {0x6F, 20, 16, false}, {0x00, 16, 16, false},
  };
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  // The relay clock counts from the relay object's creation; virtual time
  // makes it exact.
  r.clock.Advance(12345ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "caps 0x" << std::hex << c.caps << std::dec << " size " << c.size);
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(c.caps), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);
    std::vector<uint8_t> ping(c.size);
    for (size_t i = 0; i < ping.size(); i++) ping[i] = static_cast<uint8_t>(0xA0 + i);
    phone->SendRaw(peer.Next(pr::kTypePing, ping));
    auto d = RecvRaw(phone->fd(), 2000ms);
    ASSERT_TRUE(d);
    auto o = peer.Open(*d);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, pr::kTypePing);
    EXPECT_EQ(o->sessionId, peer.id());
    EXPECT_TRUE(o->counter & pr::kDirectionBit);
    ASSERT_EQ(o->plaintext.size(), c.replySize);
    const size_t echoed = c.clock ? 12 : c.replySize;
    EXPECT_TRUE(std::equal(o->plaintext.begin(), o->plaintext.begin() + echoed, ping.begin()));
    if (c.clock) {
      EXPECT_EQ(base::GetU32(o->plaintext.data() + 12), 12345u);
    }
  }
  // The clock is the low 32 bits of the milliseconds: it wraps after about
  // 49.7 days.
  r.clock.Advance(std::chrono::milliseconds(uint64_t{1} << 32));
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  auto p = phone->Ping(2000ms, 16);
  ASSERT_TRUE(p.ok()) << p.error_text();
  EXPECT_EQ(p->relayClockMs, 12345u);
}

// ---------------------------------------------------------------------------
// Replay window, through pings with chosen counters; the sentinel is a probe
// so that it leaves the window alone.

TEST(ReplayWindow, FreshOutOfOrderReplayedAndTooOld) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const std::vector<uint8_t> ping(8, 0x5A);
  const std::vector<uint8_t> kept = peer.Seal(pr::kTypePing, ping, 1002);
  const struct {
    const char* what;
    std::optional<uint64_t> counter;  // absent: the kept datagram, byte for byte
    bool answered;
  } steps[] = {
      {"first counter starts the window", 1000, true},
      {"same counter again", 1000, false},
      {"newer", 1001, true},
      {"kept datagram", std::nullopt, true},
      {"kept datagram replayed", std::nullopt, false},
      {"out of order, age 2", 1000 - 0, false},
      {"out of order, age 255", 1002 - 255, true},
      {"age 255 again", 1002 - 255, false},
      {"age 256: too old", 1002 - 256, false},
      {"out of order, age 100", 902, true},
      {"a jump forward", 5000, true},
      {"the old highest is now far too old", 1002, false},
      {"age 255 behind the jump", 5000 - 255, true},
      {"age 256 behind the jump", 5000 - 256, false},
      {"kept datagram after the jump", std::nullopt, false},
      {"the largest counter", pr::kCounterMask, true},
      {"largest again", pr::kCounterMask, false},
  };
  base::MonoTime heard = r.View(peer.id())->lastHeard;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A dropped datagram is no sign of life: lastHeard stays.
    r.clock.Advance(1s);
    auto d = s.counter ? peer.Seal(pr::kTypePing, ping, *s.counter) : kept;
    auto replies = peer.ExchangeKeepingWindow(d);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), s.answered ? 1u : 0u);
    if (s.answered) {
      auto o = peer.Open(replies->front());
      ASSERT_TRUE(o);
      EXPECT_EQ(o->type, pr::kTypePing);
      heard = r.clock.Now();
    }
    EXPECT_EQ(r.View(peer.id())->lastHeard, heard);
  }
}

// ---------------------------------------------------------------------------
// Path probes.

TEST(PathProbe, ReplyHasTheProbeSizeAndZerosAfterByteFive) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  for (size_t size : {6, 7, 64, 1166, 1200, 1400, 4062}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> probe(size);
    base::RandomBytes(probe);
    for (size_t i = 6; i < probe.size(); i++) probe[i] |= 1;  // padding never zero
    auto d = peer.Next(pr::kTypePathProbe, probe);
    auto replies = peer.Exchange(d);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->front().size(), d.size());
    auto o = peer.Open(replies->front());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, pr::kTypePathProbeReply);
    ASSERT_EQ(o->plaintext.size(), size);
    EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + 6, o->plaintext.begin()));
    EXPECT_TRUE(std::all_of(o->plaintext.begin() + 6, o->plaintext.end(), [](uint8_t b) { return b == 0; }));
  }
  // Five bytes are not a path probe; a datagram longer than the 4096 bytes
  // the relay reads cannot be whole, so it is not answered either.
  for (size_t size : {5, 4063, 8000}) {
    SCOPED_TRACE(size);
    auto pt = size < 6 ? std::vector<uint8_t>(size, 1) : pr::EncodePathProbe(9, 0, size);
    auto replies = peer.Exchange(peer.Next(pr::kTypePathProbe, pt));
    ASSERT_TRUE(replies);
    EXPECT_TRUE(replies->empty());
  }
}

// ---------------------------------------------------------------------------
// Reliable channel, with frames built by hand where the client's own channel
// would be too polite (out of order, duplicates, far ahead, fragments).

std::vector<uint8_t> Frame(uint32_t seq, uint8_t ch, uint8_t sub, uint8_t flags, std::string_view body,
                           uint32_t ack = 0) {
  return pr::EncodeReliableFrame(seq, ack, ch, sub, flags,
                                 std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

class ReliableE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.ok()) << r.error;
    phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
    peer = std::make_unique<SessionPeer>(*phone, r.pairing);
  }
  // Sends one reliable data frame; the relay's answers to it, opened.
  std::vector<pr::Opened> Send(const std::vector<uint8_t>& frame) {
    return peer->ExchangeOpened(peer->Next(pr::kTypeReliableData, frame));
  }
  // Sends one frame and gives the ack it got (exactly one is expected).
  std::optional<pr::AckPayload> Ack(const std::vector<uint8_t>& frame) {
    auto replies = Send(frame);
    std::optional<pr::AckPayload> ack;
    int acks = 0;
    for (auto& o : replies) {
      if (o.type != pr::kTypeReliableAck) continue;
      acks++;
      ack = pr::DecodeAck(o.plaintext);
    }
    EXPECT_EQ(acks, 1);
    return ack;
  }
  // Many frames in chunks, each chunk closed by a sentinel so the relay's
  // receive buffer never overflows.
  void SendMany(const std::vector<std::vector<uint8_t>>& frames) {
    for (size_t i = 0; i < frames.size(); i++) {
      phone->SendRaw(peer->Next(pr::kTypeReliableData, frames[i]));
      if (i % 32 == 31 || i + 1 == frames.size()) {
        ASSERT_TRUE(peer->SyncByPing());
      }
    }
  }
  // Messages the relay delivered on this session so far.
  std::vector<pr::DeliveredMessage> Delivered() {
    std::vector<pr::DeliveredMessage> out;
    for (auto& [id, m] : r.Tapped())
      if (id == peer->id()) out.push_back(m);
    return out;
  }

  LoopbackRelay r;
  std::unique_ptr<phone::PhoneClient> phone;
  std::unique_ptr<SessionPeer> peer;
};

TEST_F(ReliableE2E, OutOfOrderDuplicatesAndTheParkingWindow) {
  const struct {
    uint32_t seq;
    uint32_t ackNext;
    uint32_t ackBitmap;
    size_t deliveredAfter;
  } steps[] = {
      {2, 0, 0x2, 0},   // parked; the bitmap names 0 + 1 + 1
      {1, 0, 0x3, 0},   // parked
      {0, 3, 0, 3},     // 0, 1, 2 delivered in order
      {1, 3, 0, 3},     // duplicate of a delivered frame: the current ack only
      {67, 3, 0, 3},    // 64 ahead: not kept
      {66, 3, 0, 3},    // 63 ahead: kept, beyond the bitmap's reach
      {35, 3, 1u << 31, 3},  // c + 32: the bitmap's last bit
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    auto ack = Ack(Frame(s.seq, 0, static_cast<uint8_t>(0xE0 + s.seq % 16), 0, "m" + std::to_string(s.seq)));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->nextExpected, s.ackNext);
    EXPECT_EQ(ack->bitmap, s.ackBitmap);
    EXPECT_EQ(Delivered().size(), s.deliveredAfter);
  }
  auto d = Delivered();
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(Text(d[i].Body), "m" + std::to_string(i));
    EXPECT_EQ(d[i].SubType, 0xE0 + i);
  }
  // Filling 3..65 releases everything up to the parked 66; 67 was dropped.
  std::vector<std::vector<uint8_t>> fill;
  for (uint32_t seq = 3; seq <= 65; seq++)
    if (seq != 35) fill.push_back(Frame(seq, 0, 0xD0, 0, "m" + std::to_string(seq)));
  SendMany(fill);
  d = Delivered();
  ASSERT_EQ(d.size(), 67u);
  for (uint32_t i = 0; i < d.size(); i++) EXPECT_EQ(Text(d[i].Body), "m" + std::to_string(i)) << i;
  auto ack = Ack(Frame(67, 0, 0xD0, 0, "m67"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, 68u);
  EXPECT_EQ(Delivered().size(), 68u);
}

TEST_F(ReliableE2E, FragmentsAreJoinedPerChannelWhateverTheirArrivalOrder) {
  std::string big(1801, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // Message on channel 0 in three pieces (flags 1, 1, 0), interleaved with a
  // one-piece message on channel 5, sent last piece first.
  auto f0 = Frame(0, 0, 0xC0, 1, big.substr(0, 900));
  auto f1 = Frame(1, 5, 0x51, 0, "other channel");
  auto f2 = Frame(2, 0, 0xC0, 1, big.substr(900, 900));
  auto f3 = Frame(3, 0, 0xC1, 0, big.substr(1800));
  for (auto* f : {&f3, &f2, &f1}) ASSERT_TRUE(Ack(*f));
  EXPECT_TRUE(Delivered().empty());
  auto ack = Ack(f0);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, 4u);
  auto d = Delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Channel, 5);
  EXPECT_EQ(Text(d[0].Body), "other channel");
  EXPECT_EQ(d[1].Channel, 0);
  EXPECT_EQ(d[1].SubType, 0xC1);  // the last piece names the message
  EXPECT_EQ(Text(d[1].Body), big);

  // An empty message is one frame with an empty body.
  ASSERT_TRUE(Ack(Frame(4, 0, 0xC2, 0, "")));
  d = Delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(d[2].Body.empty());
  // Fewer than 11 bytes is no frame: no ack, nothing delivered.
  auto replies = Send(std::vector<uint8_t>(10, 0));
  EXPECT_TRUE(replies.empty());
}

TEST_F(ReliableE2E, MessagesOverTheReassemblyLimitAreDroppedWholeAndTheNextStartsClean) {
  // 262144 bytes is the most the relay joins per channel.
  const size_t limit = 262144;
  uint32_t seq = 0;
  auto message = [&](size_t size, uint8_t sub) {
    std::vector<std::vector<uint8_t>> frames;
    std::string body(size, static_cast<char>(sub));
    for (size_t off = 0; off < size || (size == 0 && off == 0); off += 900) {
      const bool last = off + 900 >= size;
      frames.push_back(Frame(seq++, 0, sub, last ? 0 : 1, body.substr(off, 900)));
      if (last) break;
    }
    return frames;
  };
  SendMany(message(limit, 0xA1));
  SendMany(message(limit + 1, 0xA2));
  SendMany(message(5, 0xA3));
  auto ack = Ack(Frame(seq, 0, 0xA4, 0, "x"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, seq + 1) << "every frame is acknowledged, dropped or not";
  auto d = Delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].SubType, 0xA1);
  EXPECT_EQ(d[0].Body.size(), limit);
  EXPECT_EQ(d[1].SubType, 0xA3);
  EXPECT_EQ(Text(d[1].Body), std::string(5, '\xA3'));
  EXPECT_EQ(d[2].SubType, 0xA4);
}

TEST_F(ReliableE2E, ControlRequestsGetAnswersOnTheChannel) {
  // Hand-built request: the ack comes first, then the answer, which
  // piggybacks the acknowledgement of the request.
  auto replies = Send(Frame(0, pr::kChannelControl, pr::kCtrlConsoleListRequest, 0, ""));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, pr::kTypeReliableAck);
  ASSERT_EQ(replies[1].type, pr::kTypeReliableData);
  auto f = pr::DecodeReliableFrame(replies[1].plaintext);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 0u);
  EXPECT_EQ(f->ack, 1u);
  EXPECT_EQ(f->channel, pr::kChannelControl);
  EXPECT_EQ(f->subType, pr::kCtrlConsoleList);
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(Text(f->body), "[]");
}

TEST(ReliableClient, TheClientLibraryGetsTheConsoleListAndTheServiceCatalog) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  auto list = phone->Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList, 2000ms);
  ASSERT_TRUE(list.ok()) << list.error_text();
  EXPECT_EQ(Text(list->Body), "[]");
  auto catalog =
      phone->Request(pr::kChannelControl, pr::kCtrlServiceCatalogRequest, {}, pr::kCtrlServiceCatalog, 2000ms);
  ASSERT_TRUE(catalog.ok()) << catalog.error_text();
  auto j = base::ParseJson(Text(catalog->Body));
  ASSERT_TRUE(j && j->is_object()) << Text(catalog->Body);
}

// ---------------------------------------------------------------------------
// Retransmissions and the dead channel, on virtual time: the test plays the
// relay's 15 ms ticker, the datagrams travel over the real sockets.

struct Resend {
  int64_t atMs;
  uint32_t seq;
  uint32_t ack;
  std::string body;
};

class ReliableTimers : public ReliableE2E {
 protected:
  // The relay's answer to a console list request, sent at virtual time t0.
  void RequestConsoleList() {
    t0 = r.clock.Now();
    auto replies = Send(Frame(0, pr::kChannelControl, pr::kCtrlConsoleListRequest, 0, ""));
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[1].type, pr::kTypeReliableData);
  }
  // One 15 ms tick; the reliable frames it sent.
  std::vector<Resend> Tick() {
    r.clock.Advance(15ms);
    r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
    std::vector<Resend> out;
    for (auto& d : DrainQueued(phone->fd())) {
      auto o = peer->Open(d);
      EXPECT_TRUE(o);
      if (!o) continue;
      EXPECT_EQ(o->type, pr::kTypeReliableData);
      auto f = pr::DecodeReliableFrame(o->plaintext);
      EXPECT_TRUE(f);
      if (!f) continue;
      out.push_back({ElapsedMs(), f->seq, f->ack, Text(f->body)});
    }
    return out;
  }
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(r.clock.Now() - t0).count();
  }
  base::MonoTime t0{};
};

TEST_F(ReliableTimers, ResendsOnTheFifteenMillisecondGridUntilTheChannelIsDead) {
  RequestConsoleList();
  std::vector<Resend> resends;
  bool sentSecond = false;
  int64_t endedAt = -1;
  while (ElapsedMs() < 15000) {
    for (auto& x : Tick()) resends.push_back(x);
    if (r.relay->ActiveSessionCount() == 0) {
      endedAt = ElapsedMs();
      break;
    }
    // The phone keeps talking (pings do not keep a dead channel alive) and
    // once sends a frame of its own, which later resends acknowledge.
    if (ElapsedMs() % 3000 == 0) {
      ASSERT_TRUE(peer->SyncByPing());
    }
    if (!sentSecond && resends.size() == 3) {
      ASSERT_TRUE(Ack(Frame(1, 5, 0x55, 0, "phone frame")));
      sentSecond = true;
    }
  }
  std::vector<int64_t> want = {150, 375, 720, 1230};
  for (int64_t t = 1830; want.size() < 24; t += 600) want.push_back(t);
  std::vector<int64_t> got;
  for (auto& x : resends) got.push_back(x.atMs);
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < resends.size(); i++) {
    EXPECT_EQ(resends[i].seq, 0u);
    EXPECT_EQ(resends[i].body, "[]");
    EXPECT_EQ(resends[i].ack, i < 3 ? 1u : 2u) << "resend " << i + 1;
  }
  EXPECT_EQ(endedAt, 13245) << "the first check after the 24th resend ends the session";
  EXPECT_EQ(r.Messages().back(), "会话已超时清理（ombrix-phone，共转发 0 包，NACK 补包 0 次）");
  // No bye for a session that timed out, and nothing more.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(Tick().empty());
}

TEST_F(ReliableTimers, WhatReleasesARelayFrame) {
  const struct {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
    bool released;
  } cases[] = {
      {"ack datagram c = 1", pr::kTypeReliableAck, [] {
         auto a = pr::EncodeAck({1, 0});
         return std::vector<uint8_t>(a.begin(), a.end());
       }(), true},
      {"piggybacked ack 1 on a phone frame", pr::kTypeReliableData, Frame(1, 5, 1, 0, "", 1), true},
      {"ack c = 0 with bitmap 0x1 keeps frame 0", pr::kTypeReliableAck, [] {
         auto a = pr::EncodeAck({0, 1});
         return std::vector<uint8_t>(a.begin(), a.end());
       }(), false},
      {"ack of 7 bytes is ignored", pr::kTypeReliableAck, std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh session for each case
    RequestConsoleList();
    peer->Exchange(peer->Next(c.type, c.payload));
    size_t resends = 0;
    while (ElapsedMs() < 1000) resends += Tick().size();
    EXPECT_EQ(resends, c.released ? 0u : 3u);
  }
}

TEST(ReliableRealTicker, TheRelaysOwnTickerResendsOnTheRealClock) {
  // The production ticker task (no manual ticks): an unacknowledged answer
  // comes again after about 150 ms, then 225 ms later.
  LoopbackRelay r({.virtualTime = false});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const auto t0 = std::chrono::steady_clock::now();
  auto replies = peer.ExchangeOpened(peer.Next(pr::kTypeReliableData, Frame(0, 0, pr::kCtrlConsoleListRequest, 0, "")));
  ASSERT_EQ(replies.size(), 2u);
  std::vector<double> at;
  while (at.size() < 2 && std::chrono::steady_clock::now() - t0 < 8s) {
    auto d = RecvRaw(phone->fd(), 100ms);
    if (!d) continue;
    auto o = peer.Open(*d);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->type, pr::kTypeReliableData);
    at.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ASSERT_EQ(at.size(), 2u);
  // Loose bounds: a shared machine may be late, never early.
  EXPECT_GE(at[0], 150);
  EXPECT_GE(at[1], 375);
}

TEST(ReliableClientTimers, TheClientLibraryAcknowledgesSoNothingIsResent) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(phone->Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList, 2000ms).ok());
  ASSERT_TRUE(peer.SyncByPing());  // the client's ack has been handled
  for (int i = 0; i < 100; i++) {
    r.clock.Advance(15ms);
    r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
  }
  EXPECT_TRUE(DrainQueued(phone->fd()).empty());
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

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
  r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1) << "exactly 30 s is not yet silence";
  r.clock.Advance(15ms);
  r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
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
    r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
    EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
    r.clock.Advance(1015ms);
    r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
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
    std::lock_guard<std::mutex> l(r.relay->mu);
    EXPECT_EQ(r.relay->lastDisconnectedClient, "ombrix-phone");
    EXPECT_EQ(r.relay->lastDisconnectedDur, base::Duration(5s));
  }
  // A datagram sealed before the bye, sent after it: dropped.
  replies = peer.ExchangeKeepingWindow(later);
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty());
}

// ---------------------------------------------------------------------------
// Migration: the phone's address changes (Wi-Fi to mobile data, a new NAT
// mapping); a second socket sends with the same session key.

// A NUL-terminated marker, at least 16 bytes.
std::vector<uint8_t> Marked(std::string_view m) {
  std::vector<uint8_t> p(std::max<size_t>(16, m.size() + 1), 0);
  std::copy(m.begin(), m.end(), p.begin());
  return p;
}

std::optional<std::string> PingMarkOn(int fd, const SessionPeer& peer) {
  auto d = RecvRaw(fd, 2000ms);
  if (!d) return std::nullopt;
  auto o = peer.Open(*d);
  if (!o || o->type != pr::kTypePing) return std::string("?");
  return std::string(reinterpret_cast<const char*>(o->plaintext.data()));
}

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
  r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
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
// A console stream end to end (real clock: the downlink task paces on it):
// open over the reliable channel, uplink media to the console with the
// duplicate filter, console packets down to the phone as numbered media, a
// NACK answered from the ring, and the session's figures in the bye line.

TEST(Stream, MediaBothWaysNackAndTheFiguresOfTheBye) {
  for (uint16_t caps : {0x00, 0x7F}) {
    SCOPED_TRACE(testing::Message() << "caps 0x" << std::hex << caps);
    network::UDPSocket console = LoopbackSocket();
    const uint16_t consolePort = console.LocalEndpoint()->port;
    LoopbackRelay r({.virtualTime = false,
                     .allowLoopback = true,
                     .staticConsoles = {"127.0.0.1"},
                     .udpPorts = {consolePort}});
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(caps), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);

    // Uplink media before any stream is open: dropped, not counted.
    auto replies = peer.Exchange(peer.Next(pr::kTypeMedia, pr::EncodeMedia(0, 0, Marked("early"))));
    ASSERT_TRUE(replies);
    EXPECT_TRUE(replies->empty());
    EXPECT_FALSE(RecvRaw(console.fd(), 0ms));
    EXPECT_EQ(r.relay->packetsForwarded.load(), 0u);

    const std::string req = "{\"targetIP\":\"127.0.0.1\",\"udpPort\":" + std::to_string(consolePort) + "}";
    auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                               std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()),
                               pr::kCtrlOpenStreamResponse, 3000ms);
    ASSERT_TRUE(open.ok()) << open.error_text();
    auto answer = base::ParseJson(Text(open->Body));
    ASSERT_TRUE(answer && answer->value("ok", false)) << Text(open->Body);

    // Uplink: the first copy of a doubly sent packet reaches the console.
    auto uplink = [&](uint16_t seq, uint8_t flags, std::string_view what) {
      ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(seq, flags, Marked(what))).ok());
    };
    uplink(1, 0, "up-1");
    uplink(2, pr::kMediaFlagDuplicated, "up-2");
    uplink(2, pr::kMediaFlagDuplicated, "up-2");
    ASSERT_TRUE(peer.SyncByPing());
    std::vector<std::string> atConsole;
    network::UDPEndpoint streamSock;
    std::vector<uint8_t> buf(2048);
    for (;;) {
      network::RecvResult rr = network::RecvFrom(console.fd(), buf, 0);
      if (rr.status != network::RecvStatus::kOk) break;
      atConsole.emplace_back(reinterpret_cast<const char*>(buf.data()));
      streamSock = rr.from;
    }
    EXPECT_EQ(atConsole, (std::vector<std::string>{"up-1", "up-2"}));
    ASSERT_TRUE(streamSock.valid());

    // Downlink: console packets come to the phone numbered from 0.
    std::map<uint16_t, std::string> down;
    std::optional<std::string> retransmitted;
    phone->onSessionDatagram = [&](const phone::SessionDatagram& d) {
      if (d.type != pr::kTypeMedia) return;
      auto m = pr::DecodeMedia(d.plaintext);
      if (!m) return;
      std::string body(reinterpret_cast<const char*>(m->payload.data()));
      if (m->flags & pr::kMediaFlagRetransmit) {
        retransmitted = std::to_string(m->seq) + ":" + body;
      } else {
        down[m->seq] = body;
      }
    };
    for (int i = 0; i < 3; i++) {
      auto pkt = Marked("down-" + std::to_string(i));
      network::SendTo(console.fd(), pkt, streamSock);
    }
    auto until = std::chrono::steady_clock::now() + 3s;
    while (down.size() < 3 && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(down, (std::map<uint16_t, std::string>{{0, "down-0"}, {1, "down-1"}, {2, "down-2"}}));

    // A NACK for a packet sent a moment ago is answered from the ring.
    const std::vector<uint16_t> missing = {1};
    ASSERT_TRUE(phone->Send(pr::kTypeNack, pr::EncodeNack(missing)).ok());
    until = std::chrono::steady_clock::now() + 3s;
    while (!retransmitted && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(retransmitted, "1:down-1");

    // Another host's datagrams to the stream socket never reach the phone.
    auto stranger = network::ListenUDP4OnInterface("127.0.0.2:0", "");
    ASSERT_TRUE(stranger.ok());
    network::SendTo(stranger->fd(), Marked("stranger"), streamSock);
    network::SendTo(console.fd(), Marked("down-3"), streamSock);
    until = std::chrono::steady_clock::now() + 3s;
    while (down.size() < 4 && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(down.size(), 4u);
    EXPECT_EQ(down[3], "down-3");

    // Packets the phone repaired itself, from its link report.
    pr::LinkReport report;
    report.fecRecovered = 7;
    ASSERT_TRUE(peer.Exchange(peer.Next(pr::kTypeLinkReport, pr::EncodeLinkReport(report))));
    EXPECT_EQ(r.relay->clientFECRecovered.load(), 7u);

    // The downlink task counts a packet just after sending it.
    until = std::chrono::steady_clock::now() + 3s;
    while (r.relay->packetsForwarded.load() < 6 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(r.relay->packetsForwarded.load(), 6u);

    phone->Bye();
    ASSERT_TRUE(peer.SyncByProbe());
    EXPECT_EQ(r.LogCount("手机主动断开：ombrix-phone，共转发 6 包，NACK 补包 1 次，FEC 发包 0 / 现场直修 7，上行双发去重 1"), 1)
        << testing::PrintToString(r.Messages());
  }
}

// Parity towards the phone once its link reports show loss: Reed-Solomon
// with capability bit 3, XOR with bit 0 alone; each parity frame repairs a
// lost packet of what it covers, and the bye line counts the parity sent.

std::vector<uint8_t> VideoPacket(uint16_t frame, uint16_t unit, uint16_t units, size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(unit * 31 + i);
  p[0] = 0x02;  // video, no header extension
  base::PutU16(p.data() + 3, frame);
  base::PutU32(p.data() + 5, (uint32_t{unit} << 21) | (uint32_t{units - 1u} << 10));
  return p;
}

TEST(Stream, ParityFollowsReportedLossAndRepairsWhatItCovers) {
  for (uint16_t caps : {0x7F, 0x05}) {
    const bool rs = caps & pr::kCapRSFEC;
    SCOPED_TRACE(rs ? "Reed-Solomon" : "XOR");
    network::UDPSocket console = LoopbackSocket();
    const uint16_t consolePort = console.LocalEndpoint()->port;
    LoopbackRelay r({.virtualTime = false,
                     .allowLoopback = true,
                     .staticConsoles = {"127.0.0.1"},
                     .udpPorts = {consolePort}});
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(caps), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);
    const std::string req = "{\"targetIP\":\"127.0.0.1\",\"udpPort\":" + std::to_string(consolePort) + "}";
    auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                               std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()),
                               pr::kCtrlOpenStreamResponse, 3000ms);
    ASSERT_TRUE(open.ok()) << open.error_text();
    // The console learns the stream socket from the first uplink packet.
    ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(1, 0, Marked("hi"))).ok());
    std::vector<uint8_t> buf(2048);
    network::RecvResult rr = network::RecvFrom(console.fd(), buf, 2000);
    ASSERT_EQ(rr.status, network::RecvStatus::kOk);
    const network::UDPEndpoint streamSock = rr.from;

    pr::LinkReport loss;
    loss.lossRate = 60;
    loss.lostCount = 5;
    loss.burstLen = 1;
    loss.rttMs = 20;
    ASSERT_TRUE(peer.Exchange(peer.Next(pr::kTypeLinkReport, pr::EncodeLinkReport(loss))));

    constexpr int kUnits = 48;
    std::map<uint16_t, std::vector<uint8_t>> media;
    std::vector<std::vector<uint8_t>> parity;
    phone->onSessionDatagram = [&](const phone::SessionDatagram& d) {
      if (d.type == pr::kTypeMedia) {
        auto m = pr::DecodeMedia(d.plaintext);
        if (m) media[m->seq].assign(m->payload.begin(), m->payload.end());
      } else if (d.type == pr::kTypeRSParity || d.type == pr::kTypeXORParity) {
        EXPECT_EQ(d.type, rs ? pr::kTypeRSParity : pr::kTypeXORParity);
        parity.emplace_back(d.plaintext.begin(), d.plaintext.end());
      }
    };
    for (int u = 0; u < kUnits; u++) {
      network::SendTo(console.fd(), VideoPacket(7, static_cast<uint16_t>(u), kUnits, 300 + u), streamSock);
      if (u % 8 == 7) phone->Poll(1ms);
    }
    // Parity leaves through the pacer after the media it covers: read until
    // everything is in and the link has been quiet for a while.
    auto until = std::chrono::steady_clock::now() + 5s;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (phone->Poll(20ms)) {
        quietSince = std::chrono::steady_clock::now();
      } else if (media.size() == kUnits && r.relay->fecPacketsSent.load() == parity.size() &&
                 std::chrono::steady_clock::now() - quietSince > 300ms) {
        break;
      }
    }
    ASSERT_EQ(media.size(), static_cast<size_t>(kUnits));
    for (int u = 0; u < kUnits; u++) {
      EXPECT_EQ(media[static_cast<uint16_t>(u)], VideoPacket(7, static_cast<uint16_t>(u), kUnits, 300 + u)) << u;
    }
    ASSERT_FALSE(parity.empty()) << "no parity after a lossy report";
    EXPECT_EQ(r.relay->fecPacketsSent.load(), parity.size());

    int repaired = 0;
    if (rs) {
      std::map<uint16_t, std::vector<pr::RSFECFrame>> groups;
      for (const auto& p : parity) {
        auto f = pr::RSFECFrame::Decode(p);
        ASSERT_TRUE(f);
        groups[f->GroupID].push_back(*f);
      }
      for (auto& [gid, frames] : groups) {
        const auto& f0 = frames.front();
        std::vector<std::optional<std::span<const uint8_t>>> sources;
        for (int i = 0; i < f0.SourceCount; i++) {
          auto it = media.find(static_cast<uint16_t>(f0.BaseSeq + i));
          ASSERT_NE(it, media.end());
          sources.emplace_back(it->second);
        }
        sources[0].reset();  // lost on the way
        auto rec = pr::RecoverRSBlock(sources, frames);
        ASSERT_TRUE(rec.ok()) << rec.error_text();
        ASSERT_EQ(rec->size(), 1u);
        EXPECT_EQ(rec->front().Payload, media[f0.BaseSeq]);
        repaired++;
      }
    } else {
      for (const auto& p : parity) {
        auto f = pr::XORParityFrame::Decode(p);
        ASSERT_TRUE(f);
        std::vector<std::span<const uint8_t>> others;
        for (int j = 1; j < f->Count; j++) others.emplace_back(media[f->CoveredSeq(j)]);
        auto rec = pr::RecoverXORLoss(*f, others);
        ASSERT_TRUE(rec);
        EXPECT_EQ(*rec, media[f->CoveredSeq(0)]);
        repaired++;
      }
    }
    EXPECT_GT(repaired, 0);

    phone->Bye();
    ASSERT_TRUE(peer.SyncByProbe());
    EXPECT_EQ(r.LogCount("，FEC 发包 " + std::to_string(parity.size()) + " / 现场直修 0"), 1)
        << testing::PrintToString(r.Messages());
  }
}

// A stop request ends the session's media for good; the session itself
// stays (pings, control messages) until bye or timeout.
TEST(Stream, StopEndsMediaButNotTheSession) {
  network::UDPSocket console = LoopbackSocket();
  const uint16_t consolePort = console.LocalEndpoint()->port;
  LoopbackRelay r({.virtualTime = false,
                   .allowLoopback = true,
                   .staticConsoles = {"127.0.0.1"},
                   .udpPorts = {consolePort}});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const std::string req = "{\"targetIP\":\"127.0.0.1\",\"udpPort\":" + std::to_string(consolePort) + "}";
  const std::span<const uint8_t> reqBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest, reqBytes,
                             pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(open.ok()) << open.error_text();
  ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(1, 0, Marked("before"))).ok());
  std::vector<uint8_t> buf(2048);
  network::RecvResult rr = network::RecvFrom(console.fd(), buf, 2000);
  ASSERT_EQ(rr.status, network::RecvStatus::kOk);
  const network::UDPEndpoint streamSock = rr.from;

  auto ack = phone->Request(pr::kChannelControl, pr::kCtrlStopRequest, {}, pr::kCtrlStopAck, 3000ms);
  ASSERT_TRUE(ack.ok()) << ack.error_text();
  EXPECT_TRUE(ack->Body.empty());

  const uint64_t forwarded = r.relay->packetsForwarded.load();
  ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(2, 0, Marked("after"))).ok());
  ASSERT_TRUE(peer.SyncByPing()) << "the session still answers";
  EXPECT_FALSE(RecvRaw(console.fd(), 50ms)) << "no uplink after the stop";
  EXPECT_EQ(r.relay->packetsForwarded.load(), forwarded);
  network::SendTo(console.fd(), Marked("late console packet"), streamSock);
  auto again = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest, reqBytes,
                              pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(again.ok()) << again.error_text();
  auto j = base::ParseJson(Text(again->Body));
  ASSERT_TRUE(j && j->is_object()) << Text(again->Body);
  EXPECT_EQ(j->value("ok", true), false);
  EXPECT_EQ(j->value("error", std::string()), "本会话的串流已停止，请重新连接后再打开");
  int media = 0;
  phone->onSessionDatagram = [&](const phone::SessionDatagram& d) { media += d.type == pr::kTypeMedia; };
  while (phone->Poll(50ms)) {
  }
  EXPECT_EQ(media, 0) << "nothing comes down after the stop";
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

// The throughput figure on virtual time: 1.5 MB of uplink media forwarded
// within one second reads 1500000 bytes per second; with no session left it
// reads 0 at the next tick.
TEST(Throughput, BytesForwardedPerSecondOnVirtualTime) {
  network::UDPSocket console = LoopbackSocket();
  const uint16_t consolePort = console.LocalEndpoint()->port;
  LoopbackRelay r({.allowLoopback = true, .staticConsoles = {"127.0.0.1"}, .udpPorts = {consolePort}});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const std::string req = "{\"targetIP\":\"127.0.0.1\",\"udpPort\":" + std::to_string(consolePort) + "}";
  auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                             std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()),
                             pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(open.ok()) << open.error_text();
  auto bytesPerSecond = [&] {
    std::lock_guard<std::mutex> l(r.relay->mu);
    return r.relay->currentBytesPerSecond;
  };
  r.relay->tickThroughputWindow(r.clock.Now());  // the window starts now
  const std::vector<uint8_t> payload(1500, 0x33);
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(static_cast<uint16_t>(i), 0, payload)).ok());
    if (i % 32 == 31) {
      ASSERT_TRUE(peer.SyncByPing());
      DrainQueued(console.fd());
    }
  }
  ASSERT_TRUE(peer.SyncByPing());
  r.clock.Advance(1s);
  r.relay->tickThroughputWindow(r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 1500000u);
  // Below 0.8 s the window stays open and the figure stands.
  r.clock.Advance(700ms);
  r.relay->tickThroughputWindow(r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 1500000u);
  phone->Bye();
  ASSERT_TRUE(peer.SyncByProbe());
  r.clock.Advance(1s);
  r.relay->tickThroughputWindow(r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 0u);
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
    r.relay->tickRetransmitsAndTimeouts(r.clock.Now());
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
// Session limit and eviction order.

TEST(SessionLimit, TheLeastRecentlyHeardMakesRoomSilently) {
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
    for (const std::string& m : r.Messages(logsBefore))
      EXPECT_TRUE(m.rfind("手机已接入：", 0) == 0 || m.rfind("收到探测来自", 0) == 0) << m;
  }
}

}  // namespace
}  // namespace ombrix::sessions_test
