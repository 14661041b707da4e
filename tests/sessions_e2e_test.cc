// Phone sessions end to end, the datagram layer: probe and pong, silent
// drops, the hello handshake, pings, the replay window and path probes, over
// real loopback sockets against a relay run with its own receive tasks.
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

// Exercises the relay with real and hand-built datagrams, checking the replies, its session record
// and its log. Tests open phone sockets on a LoopbackRelay; after a hello, a SessionPeer built on
// the socket seals and opens datagrams for that session. Silence is shown by order, not by
// waiting: the datagrams under test go first, then a ping or probe whose answer marks the point
// where earlier replies would have shown up. Relay time moves through r.clock.Advance, so
// throttling, lastHeard and the relay clock can be compared exactly.
[[maybe_unused]] const bool kPinned = PinToOneCpu();

using Raw = std::vector<std::vector<uint8_t>>;

// The status record's keys before the health digest, which comes last (its
// capture time differs from record to record).
std::string StatusText(const LoopbackRelay& r, int caps) {
  // The text stops inside the still open health object, so it can serve as a prefix but not as a
  // whole record. The capabilities are printed in decimal: 0x7F appears as 127 and 0x77 as 119.
  return "{\"name\":\"Sessions Relay\",\"port\":" + std::to_string(r.port) +
         ",\"globalIPv6s\":[\"::1\"],\"hosts\":[],\"relayVersion\":\"3.2.0\",\"capabilities\":" +
         std::to_string(caps) + ",\"health\":{\"v\":1,\"plat\":\"lin\",";
}
// rfind with position 0 tries a match at the start and nowhere else. The record must also be
// longer than the prefix and end in a brace, so one cut off right after the platform field fails.
bool HasStatus(const std::string& json, const std::string& prefix) {
  return json.rfind(prefix, 0) == 0 && json.size() > prefix.size() && json.back() == '}';
}

// ---------------------------------------------------------------------------
// Probe and pong.

TEST(ProbePong, StatusKeysInWireOrderOnBothFamilies) {
  // Low memory takes bit 0x08 out of the offer, 0x7F becoming 0x77. It is fixed when the relay is
  // built, hence a new relay for each setting, while both address families share one.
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
      EXPECT_TRUE(HasStatus(pong->statusJson, StatusText(r, lowMem ? 0x77 : 0x7F))) << pong->statusJson;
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
  // One millisecond short of the two seconds, so the two probes that follow must still be answered
  // without adding a line.
  r.clock.Advance(1999ms);
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  ASSERT_TRUE(phone->Probe(2000ms, 1).ok());
  const std::string line = "收到探测来自 " + SeenAs(*phone).ToString() + " → 已回 pong";
  EXPECT_EQ(r.LogCount(line), 1);
  // Exactly 2000 ms after the logged probe, which shows that the limit is inclusive. It also shows
  // that the suppressed probes at 1999 ms did not restart the interval; had they done so, the
  // count would stay at 1.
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

// Bits count from the low end of each byte: bit 13 is byte 1, mask 0x20. The datagram is taken by
// value, so the caller can derive one flipped copy after another from the same original.
std::vector<uint8_t> Flip(std::vector<uint8_t> d, size_t bit) {
  d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return d;
}

// Each case is built, the session is shown to be alive, the datagrams go out, and a probe closes
// the case. A case passes when nothing arrives ahead of that probe's pong and lastHeard has not
// moved.
TEST(SilentDrops, NothingComesBackForAnyFailedCheck) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.SyncByPing());  // the address is proven from here on

  const auto pairing = peer.pairingAEAD();
  // Envelopes sealed with this key are well formed, so authentication is the one check they fail.
  pr::AEAD wrongKey(std::array<uint8_t, 32>{1, 2, 3});
  auto probePt = [] {
    pr::Probe p;
    p.echo = 42;
    return pr::EncodeProbe(p);
  };
  auto sealedProbe = [&](const pr::AEAD& k, std::vector<uint8_t> pt) {
    return pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), pt, &k).value();
  };
  // Each call draws a new client nonce. A hello accepted by mistake would therefore open a second
  // session, which the session count at the end of the test would reveal.
  auto helloPt = [] {
    pr::Hello h;
    base::RandomBytes(h.clientNonce);
    h.clientName = "dropper";
    h.capabilities = 0x7F;
    return pr::EncodeHello(h);
  };
  // As long as a ping that does get answered, so the silence in the ping cases comes from the
  // envelope and not from the contents.
  std::vector<uint8_t> ping16(16, 0xAB);

  // The builders run later, one by one in the loop below, so they may use the live session and
  // even exchange traffic with the relay while building.
  const std::vector<DropCase> cases = {
      {"empty datagram", [](SessionPeer&) { return Raw{{}}; }},
      {"33 bytes: one short of an empty envelope",
       [&](SessionPeer&) {
         // An envelope without plaintext takes 34 bytes, so this one is cut a single byte below
         // the minimum.
         auto d = sealedProbe(pairing, probePt());
         d.resize(33);
         return Raw{d};
       }},
      {"probe under a wrong key", [&](SessionPeer&) { return Raw{sealedProbe(wrongKey, probePt())}; }},
      {"probe with 23 plaintext bytes",
       [&](SessionPeer&) {
         // Cut before sealing, so the datagram authenticates and the plaintext length is left as
         // the reason to drop it. The hello with the overlong name is built the same way.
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
         // The first loop uses the pairing key with session id 0, the second the session key with
         // the live id. Authentication succeeds under both, which leaves the type as the ground
         // for refusal.
         Raw out;
         for (uint8_t t : {0, 2, 4, 5, 6, 7, 15, 18, 31, 38, 47, 52, 255})
           out.push_back(SealUnchecked(t, 0, pr::RandomNonceCounter(false), probePt(), pairing));
         // Hand-picked counters do not overlap between cases: 2^20 plus 0 to 6 here, 2^21 plus 0
         // to 4 in the ping cases. No case can thus be silent merely because another one used up
         // its counter.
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
         // Id, type and counter all fit a session ping; the key alone is wrong.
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
         // With 16 plaintext bytes the datagram is 50 bytes long, which gives 400 variants. They
         // cover the header, the ciphertext and the tag, and all carry the same sealed content.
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
         // The lengths run from 0 to one below the full size, 0 to 49 for this ping. The whole
         // datagram must stay out, as it would rightly be answered.
         for (size_t n = 0; n < d.size(); n++) out.emplace_back(d.begin(), d.begin() + n);
         auto h = pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), helloPt(), &pairing).value();
         for (size_t n = 0; n < h.size(); n++) out.emplace_back(h.begin(), h.begin() + n);
         return out;
       }},
      {"a session ping replayed byte for byte",
       [&](SessionPeer& p) {
         // Building has a side effect here: the original is sent and answered before the loop
         // notes lastHeard and starts counting, so both returned copies are pure replays.
         auto d = p.Next(pr::kTypePing, ping16);
         p.Exchange(d);  // first copy: answered (outside the check)
         return Raw{d, d};
       }},
      {"STUN binding success look-alike on the IPv4 socket",
       [&](SessionPeer&) {
         // Type 0x0101 and the magic cookie 0x2112A442 in bytes 4 to 7 make this a STUN binding
         // success. Its first byte equals the envelope version and 48 bytes exceed the 34-byte
         // minimum, so neither of those simple checks rules it out.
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
    // Must come after build and before lastHeard is read, because a builder may itself have caused
    // accepted traffic. It also shows that the previous case left the session working.
    ASSERT_TRUE(peer.SyncByPing()) << "the session stopped answering";
    const base::MonoTime heard = r.View(peer.id())->lastHeard;
    // Virtual time stands still otherwise, and a wrongly refreshed lastHeard would equal the old
    // value and go unnoticed.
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
  // The dropped hellos opened no session, and none of the cases ended the live one.
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

// ---------------------------------------------------------------------------
// Hello and hello-ack.

TEST(Hello, AcceptedDatagramSize) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  // Zero stands for no wish and yields 1200. Other values give the smaller of the request and
  // 1200, so 1201 becomes 1200 while even 1 is accepted as it is.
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
  // The result is the bitwise AND of request and offer: 0x0009 against the low-memory offer 0x77
  // leaves 0x01, and 0x0080 against 0x7F leaves 0. The label follows the result, not the request:
  // rows that keep bit 0x10 show v3, the remaining nonzero ones v2, and zero gives no suffix.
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
    EXPECT_TRUE(HasStatus(s->statusJson, StatusText(r, c.lowMem ? 0x77 : 0x7F))) << s->statusJson;
    // The ack tells the phone what was agreed and the view shows what the relay stored; the two
    // must not differ.
    auto v = r.View(s->id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->capabilities, c.negotiated);
    SessionPeer peer(*phone, r.pairing);
    ASSERT_TRUE(peer.SyncByPing());  // the hello's log line is written after its ack
    const std::string line = "手机已接入：ombrix-phone via 127.0.0.1:" +
                             std::to_string(phone->LocalEndpoint()->port) + c.label;
    // Comparing with the last message also shows that the ping used for waiting added no line of
    // its own.
    EXPECT_EQ(r.Messages().back(), line);
  }
}

TEST(Hello, TheClientNameIsTrimmedAndDefaultsToIPhone) {
  // Blanks and tabs go from both ends while inner blanks stay, as in "Pixel 8". The default
  // applies after trimming, so a name made of blanks counts as empty.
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
    // Two rows end up as "iPhone" on the same relay, so the source address is needed to tell their
    // lines apart.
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
  // Asks for a single capability so that the ack shows whether a repeat, sent before any session
  // data, is negotiated anew.
  phone::HelloOptions h = HelloWith(0x10);
  // The client nonce is what ties a repeat to its session; neither socket nor address matches
  // here.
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
  // The clock needs bit 0x10, which the repeat asked for, and a ping of at least 12 bytes.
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
  // This ping is the turning point: from the first session data on, a repeated hello may no longer
  // change the address or the capabilities.
  ASSERT_TRUE(peer.SyncByPing());

  auto copy = r.Phone();
  // Requests no capabilities at all, so a repeat that was wrongly applied would show up as 0 in
  // both the ack and the view.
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
  // The hello-ack was already consumed by Hello, so anything still queued here would be session
  // traffic sent to the wrong address.
  EXPECT_TRUE(DrainQueued(copy->fd()).empty());
}

TEST(Hello, NewClientNonceIsANewSessionWithANewKey) {
  // Room for two, so the second hello has no need to displace the first session. Both come from
  // one socket, which shows that the address does not identify a session.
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
  // Without bit 0x10 the reply echoes at most 16 bytes: 12 give 12, 20 give 16. With it, a ping of
  // 12 bytes or more gets its first 12 bytes back plus a 4-byte clock, so 12 and 1000 both give
  // 16. Shorter pings are echoed whole, without a clock.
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
    // Sent and received raw, so the type, session id and direction bit of the reply envelope can
    // be checked too.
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
  // A new session, since those from the loop have now been silent for the whole 2^32 ms.
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  auto p = phone->Ping(2000ms, 16);
  ASSERT_TRUE(p.ok()) << p.error_text();
  // The relay's age is 2^32 + 12345 ms, whose low 32 bits are 12345 again.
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
  // Sealed once, before the window starts, and reused unchanged. The same bytes are thus tried as
  // a fresh datagram, as a replay, and again after the window has moved on.
  const std::vector<uint8_t> kept = peer.Seal(pr::kTypePing, ping, 1002);
  // The order matters, as each step builds on the window left by those before. A counter passes if
  // it is new or if it is unseen and at most 255 behind the highest. With 1002 highest, 747 passes
  // and 746 does not; after the jump to 5000 the limit is 4745. The largest counter comes last
  // because nothing newer can follow it.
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
    // Returns what arrived ahead of the closing probe's pong, so an empty result means the ping
    // was dropped and not merely late.
    auto replies = peer.ExchangeKeepingWindow(d);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), s.answered ? 1u : 0u);
    if (s.answered) {
      auto o = peer.Open(replies->front());
      ASSERT_TRUE(o);
      EXPECT_EQ(o->type, pr::kTypePing);
      // Only an accepted ping moves the expected value, and it moves to the current virtual time;
      // after a drop, the comparison below still uses the older one.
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
  // The envelope adds 34 bytes: 1166 fills a 1200-byte datagram and 4062 exactly the 4096 bytes
  // the relay reads.
  for (size_t size : {6, 7, 64, 1166, 1200, 1400, 4062}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> probe(size);
    base::RandomBytes(probe);
    // Setting the low bit means that padding echoed by mistake cannot pass for the zeros expected
    // in the reply.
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
    // For the 6-byte probe this range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(o->plaintext.begin() + 6, o->plaintext.end(), [](uint8_t b) { return b == 0; }));
  }
  // Five bytes are not a path probe; a datagram longer than the 4096 bytes
  // the relay reads cannot be whole, so it is not answered either.
  for (size_t size : {5, 4063, 8000}) {
    SCOPED_TRACE(size);
    // Five bytes are filled by hand, being too few for a path probe. With 4063 the datagram comes
    // to 4097 bytes, one past the read size.
    auto pt = size < 6 ? std::vector<uint8_t>(size, 1) : pr::EncodePathProbe(9, 0, size);
    auto replies = peer.Exchange(peer.Next(pr::kTypePathProbe, pt));
    ASSERT_TRUE(replies);
    EXPECT_TRUE(replies->empty());
  }
}

}  // namespace
}  // namespace ombrix::sessions_test
