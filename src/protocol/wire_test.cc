/*
 * Wire payloads are encoded, decoded again and compared field by field, with literal byte lists
 * where the exact layout matters. ExpectPrefixRule is the shared check for truncation: it feeds a
 * decoder growing prefixes of one encoding and finds the length from which it must accept.
 * SampleStatus supplies the status carried by pong, hello-ack and punch. Tables of cases cover the
 * pure functions, such as capability negotiation, size limits and ping replies. The tests share no
 * mutable state and can run in any order.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace ombrix::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

// Every prefix shorter than minLen is refused; every longer one (up to the
// whole encoding) is accepted.
template <typename Decode>
void ExpectPrefixRule(const Bytes& full, size_t minLen, Decode decode, const char* what) {
  // Without this check a minLen beyond the encoding would pass unnoticed, since refusing every
  // prefix would then count as correct.
  ASSERT_LE(minLen, full.size()) << what;
  for (size_t n = 0; n <= full.size(); n++) {
    const bool ok = decode(std::span<const uint8_t>(full.data(), n)).has_value();
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(ok, n >= minLen) << what << ": prefix of " << n << " bytes";
  }
}

// Gives equal content on each call, so a test can encode it separately and compare the JSON text
// exactly. The Chinese name puts multi-byte UTF-8 into that text, so sizes must be counted in
// bytes, not characters.
Status SampleStatus() {
  Status s;
  s.name = "客厅";
  s.port = 49295;
  s.lanIPv4 = "192.168.1.20";
  s.capabilities = kOfferedCapabilities;
  return s;
}

TEST(WireTest, KnownTypes) {
  const std::set<int> known = {1, 2, 3, 4, 5, 6, 16, 17, 32, 33, 34, 35, 36, 37, 48, 49, 50, 51};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int t = 0; t < 256; t++) {
    EXPECT_EQ(IsKnownDatagramType(static_cast<uint8_t>(t)), known.count(t) == 1) << t;
    // Session types are exactly the known ones from 16 up; types 1 to 6 are known but belong to no
    // session.
    EXPECT_EQ(IsSessionDatagramType(static_cast<uint8_t>(t)), known.count(t) == 1 && t >= 16) << t;
  }
}

TEST(WireTest, Capabilities) {
  EXPECT_EQ(NegotiateCapabilities(0xFFFF, false), 0x7F);
  // The second argument being true removes bit 0x08 and leaves the others: 0x7F becomes 0x77, and
  // 0x0C becomes 0x04. Bits above 0x7F are dropped either way.
  EXPECT_EQ(NegotiateCapabilities(0xFFFF, true), 0x77);
  EXPECT_EQ(NegotiateCapabilities(0x0C, true), 0x04);
  struct Case {
    uint16_t caps;
    std::string_view label;
  };
  // One bit out of 0x08, 0x10 or 0x20 is enough for the v3 label, and it wins over v2 bits: 0x21
  // holds both 0x20 and 0x01 and reads as v3. No bits give an empty label.
  const Case cases[] = {{0, ""},
                        {0x01, " [v2 智能抗丢包]"},
                        {0x02 | 0x04 | 0x40, " [v2 智能抗丢包]"},
                        {0x08, " [v3 智能抗弱网]"},
                        {0x10, " [v3 智能抗弱网]"},
                        {0x20 | 0x01, " [v3 智能抗弱网]"},
                        {0x7F, " [v3 智能抗弱网]"}};
  for (const auto& c : cases) EXPECT_EQ(CapabilityLabel(c.caps), c.label) << c.caps;
}

TEST(WireTest, StunDetection) {
  // The smallest STUN message, a bare 20-byte header: type 0x0101 is a binding success response,
  // and bytes 4 to 7 hold the magic cookie 0x2112A442. The changes below break length, type and
  // cookie one at a time.
  Bytes stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  stun[4] = 0x21;
  stun[5] = 0x12;
  stun[6] = 0xA4;
  stun[7] = 0x42;
  EXPECT_TRUE(IsSTUNBindingSuccess(stun));
  EXPECT_FALSE(IsSTUNBindingSuccess(std::span(stun).first(19)));
  auto req = stun;
  req[1] = 0x00;  // a request, not a success response
  EXPECT_FALSE(IsSTUNBindingSuccess(req));
  auto cookie = stun;
  cookie[7] = 0x43;
  EXPECT_FALSE(IsSTUNBindingSuccess(cookie));
}

TEST(WireTest, ProbeAndPong) {
  Probe p{0x0102030405060708, {}};
  for (int i = 0; i < 16; i++) p.token[i] = static_cast<uint8_t>(0xA0 + i);
  auto enc = EncodeProbe(p);
  ASSERT_EQ(enc.size(), 24u);
  enc.push_back(0xFF);  // more is ignored
  ExpectPrefixRule(enc, 24, DecodeProbe, "probe");
  auto d = DecodeProbe(enc);
  EXPECT_EQ(d->echo, p.echo);
  EXPECT_EQ(d->token, p.token);

  auto pong = EncodePong(p.echo, p.token, SampleStatus());
  const std::string json = EncodeStatusJSON(SampleStatus());
  ASSERT_EQ(pong.size(), 26 + json.size());
  EXPECT_EQ(Bytes(pong.begin(), pong.begin() + 8), Bytes(enc.begin(), enc.begin() + 8))
      << "echo byte-identical";
  // The minimum is the whole pong, so a status JSON that lost even its last byte is refused, not
  // handed on cut.
  ExpectPrefixRule(pong, pong.size(), DecodePong, "pong");
  auto dp = DecodePong(pong);
  EXPECT_EQ(dp->echo, p.echo);
  EXPECT_EQ(dp->token, p.token);
  EXPECT_EQ(dp->statusJson, json);

  // A short token leaves the rest zero; a long one is cut.
  auto shortTok = DecodePong(EncodePong(1, Bytes{9, 9}, SampleStatus()));
  // The token field has a fixed 16 bytes: two given bytes become 9, 9 and fourteen zeros, while 40
  // given bytes keep the first 16.
  std::array<uint8_t, 16> want{};
  want[0] = want[1] = 9;
  EXPECT_EQ(shortTok->token, want);
  auto longTok = DecodePong(EncodePong(1, Bytes(40, 5), SampleStatus()));
  want.fill(5);
  EXPECT_EQ(longTok->token, want);
}

TEST(WireTest, Hello) {
  Hello h;
  for (int i = 0; i < 16; i++) h.clientNonce[i] = static_cast<uint8_t>(i);
  h.requestedSize = 1100;
  h.clientName = "Pixel";
  h.capabilities = 0x1F;
  auto enc = EncodeHello(h);
  // 20 fixed bytes are the nonce (16), requested size (2) and name length (2). Then come 5 bytes
  // of name and an optional 4-byte tail: the marker "V2" and two capability bytes.
  ASSERT_EQ(enc.size(), 20u + 5 + 4);
  // The minimum is 25, not 29, because a hello without the capability tail is still valid.
  ExpectPrefixRule(enc, 25, DecodeHello, "hello");
  auto d = DecodeHello(enc);
  EXPECT_EQ(d->clientNonce, h.clientNonce);
  EXPECT_EQ(d->requestedSize, 1100);
  EXPECT_EQ(d->clientName, "Pixel");
  EXPECT_EQ(d->capabilities, 0x1F);
  // Capabilities need the marker and both bytes.
  for (size_t n = 25; n < enc.size(); n++)
    EXPECT_EQ(DecodeHello(std::span(enc).first(n))->capabilities, 0) << n;
  auto badMarker = enc;
  // Offset 25 is where the marker starts, 20 fixed bytes plus the 5 of "Pixel". An unknown marker
  // costs only the capabilities; the hello itself still decodes.
  badMarker[25] = 'V';
  badMarker[26] = '3';
  EXPECT_EQ(DecodeHello(badMarker)->capabilities, 0);
  EXPECT_EQ(DecodeHello(EncodeHello(h, false))->capabilities, 0);

  // A name length that runs past the end makes the hello invalid.
  auto lying = enc;
  // The name length now says 255, but only 9 bytes follow offset 20.
  lying[18] = 0x00;
  lying[19] = 0xFF;
  EXPECT_FALSE(DecodeHello(lying).has_value());
}

TEST(WireTest, SessionClientName) {
  Hello h;
  h.clientName = "";
  // The decoder passes an empty name through unchanged. The default name is applied by
  // SessionClientName, a separate step.
  auto d = DecodeHello(EncodeHello(h, false));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->clientName, "");
  struct Case {
    std::string_view raw, want;
  };
  // Surrounding whitespace is trimmed before the test for empty, so a name of only blanks also
  // gets the default.
  const Case cases[] = {{"", "iPhone"}, {"  \t", "iPhone"}, {" 小明的手机 ", "小明的手机"}, {"Max", "Max"}};
  for (const auto& c : cases) EXPECT_EQ(SessionClientName(c.raw), c.want) << c.raw;
}

TEST(WireTest, AcceptedDatagramSize) {
  // Zero stands for no wish and gives 1200, the upper limit. Small values have no floor: 1 stays
  // 1.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 1200},    {1, 1},       {900, 900},
                                                 {1200, 1200}, {1201, 1200}, {1500, 1200},
                                                 {65535, 1200}};
  for (auto [in, out] : cases) EXPECT_EQ(AcceptedDatagramSize(in), out) << in;
}

TEST(WireTest, HelloAck) {
  std::array<uint8_t, 16> sn;
  sn.fill(0x5A);
  const std::string json = EncodeStatusJSON(SampleStatus());
  auto enc = EncodeHelloAckWithCaps(0xDEADBEEF00000001, sn, 900, 0x15, SampleStatus());
  ASSERT_EQ(enc.size(), 28 + json.size() + 4);
  // The status JSON must be complete, while the 4-byte capability tail may be missing or cut.
  ExpectPrefixRule(enc, 28 + json.size(), DecodeHelloAck, "hello-ack");
  auto d = DecodeHelloAck(enc);
  EXPECT_EQ(d->sessionId, 0xDEADBEEF00000001u);
  EXPECT_EQ(d->serverNonce, sn);
  EXPECT_EQ(d->acceptedSize, 900);
  EXPECT_EQ(d->statusJson, json);
  EXPECT_EQ(d->capabilities, 0x15);
  EXPECT_EQ(enc[28 + json.size()], 'V');
  EXPECT_EQ(enc[29 + json.size()], '2');

  // No capabilities: the payload ends right after the status.
  auto none = EncodeHelloAckWithCaps(1, sn, 1200, 0, SampleStatus());
  // Zero capabilities are sent by leaving out the tail, so the decoder reports 0 for both "none"
  // and "not sent".
  EXPECT_EQ(none.size(), 28 + json.size());
  EXPECT_EQ(DecodeHelloAck(none)->capabilities, 0);
}

TEST(WireTest, Punch) {
  const std::string json = EncodeStatusJSON(SampleStatus());
  auto enc = EncodePunch("knock-42", SampleStatus());
  ASSERT_EQ(enc.size(), 4 + 8 + json.size());
  ExpectPrefixRule(enc, enc.size(), DecodePunch, "punch");
  auto d = DecodePunch(enc);
  EXPECT_EQ(d->knockId, "knock-42");
  EXPECT_EQ(d->statusJson, json);

  // An oversized knock id is cut to the length field, and the status still
  // comes out as valid JSON.
  auto big = DecodePunch(EncodePunch(std::string(70000, 'k'), SampleStatus(), 200000));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->knockId.size(), 65535u);
  EXPECT_TRUE(ParseStatusJSON(big->statusJson).has_value());
}

TEST(WireTest, StatusDatagramsStayWithinBudget) {
  Status s = SampleStatus();
  for (int i = 0; i < 40; i++) {
    base::OrderedJson h = base::OrderedJson::object();
    // The 40 ids alone take 2400 bytes, twice the 1200 budget, so at 300 and 1200 the encoders
    // have to leave part of the status out.
    h["id"] = std::string(60, static_cast<char>('a' + i % 26));
    h["name"] = "PS5-" + std::to_string(i);
    s.hosts.push_back(h);
  }
  base::OrderedJson health = base::OrderedJson::object();
  health["v"] = 1;
  health["blob"] = std::string(500, 'x');
  s.health = health;
  std::array<uint8_t, 16> z{};
  for (size_t budget : {size_t{300}, size_t{1200}, kMaxStatusDatagram}) {
    SCOPED_TRACE(budget);
    auto pong = EncodePong(1, z, s, budget);
    // The budget covers the sealed datagram, and sealing adds 34 bytes. With 300 the payload may
    // be at most 266.
    EXPECT_LE(pong.size() + 34, budget);
    auto dp = DecodePong(pong);
    ASSERT_TRUE(dp.has_value());
    EXPECT_TRUE(ParseStatusJSON(dp->statusJson).has_value()) << dp->statusJson;
    auto ack = EncodeHelloAckWithCaps(1, z, 1200, 0x7F, s, budget);
    EXPECT_LE(ack.size() + 34, budget);
    auto da = DecodeHelloAck(ack);
    ASSERT_TRUE(da.has_value());
    // Shrinking falls on the status alone: the capability tail must survive even the smallest
    // budget.
    EXPECT_EQ(da->capabilities, 0x7F);
    EXPECT_TRUE(ParseStatusJSON(da->statusJson).has_value());
    auto punch = EncodePunch("abc", s, budget);
    EXPECT_LE(punch.size() + 34, budget);
    EXPECT_TRUE(ParseStatusJSON(DecodePunch(punch)->statusJson).has_value());
  }
}

TEST(WireTest, ReliableFrameAndAck) {
  const Bytes body = B("hello world");
  auto enc = EncodeReliableFrame(0xFFFFFFFF, 7, kChannelTCPBridge, kTCPData,
                                 kReliableFlagMoreFragments, body);
  ASSERT_EQ(enc.size(), 11 + body.size());
  ExpectPrefixRule(enc, 11, DecodeReliableFrame, "reliable frame");
  auto f = DecodeReliableFrame(enc);
  EXPECT_EQ(f->seq, 0xFFFFFFFFu);
  EXPECT_EQ(f->ack, 7u);
  EXPECT_EQ(f->channel, kChannelTCPBridge);
  EXPECT_EQ(f->subType, kTCPData);
  EXPECT_EQ(f->flags, kReliableFlagMoreFragments);
  EXPECT_EQ(Bytes(f->body.begin(), f->body.end()), body);
  // Eleven bytes are a complete header, and a frame with an empty body is valid.
  EXPECT_TRUE(DecodeReliableFrame(std::span(enc).first(11))->body.empty());

  std::vector<uint8_t> reuse;
  reuse.reserve(64);
  // Taken after reserve, since growing the buffer may move it. The same pointer afterwards shows
  // that the 11 bytes were written into the existing storage, without a new allocation.
  const auto* p = reuse.data();
  EncodeReliableFrameInto(&reuse, 1, 2, 0, 1, 0, {});
  EXPECT_EQ(reuse.size(), 11u);
  EXPECT_EQ(reuse.data(), p);

  auto ack = EncodeAck({0x01020304, 0x80000001});
  // Both words are big-endian, nextExpected first and the bitmap second.
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), (Bytes{1, 2, 3, 4, 0x80, 0, 0, 1}));
  Bytes ackPlus(ack.begin(), ack.end());
  ackPlus.push_back(0);
  ExpectPrefixRule(ackPlus, 8, DecodeAck, "ack");
  EXPECT_EQ(DecodeAck(ack)->nextExpected, 0x01020304u);
  EXPECT_EQ(DecodeAck(ack)->bitmap, 0x80000001u);
}

TEST(WireTest, BridgeBodies) {
  auto open = EncodeBridgeOpen({0x0102, 47989, "192.168.1.30"});
  ExpectPrefixRule(open, 5, DecodeBridgeOpen, "bridge open");
  auto o = DecodeBridgeOpen(open);
  EXPECT_EQ(o->id, 0x0102);
  EXPECT_EQ(o->port, 47989);
  EXPECT_EQ(o->address, "192.168.1.30");

  auto fail = EncodeBridgeOpenResult({7, false, "连接失败"});
  ExpectPrefixRule(fail, 3, DecodeBridgeOpenResult, "open result");
  auto r = DecodeBridgeOpenResult(fail);
  EXPECT_EQ(r->id, 7);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->reason, "连接失败");
  auto okRes = EncodeBridgeOpenResult({7, true, "ignored"});
  // The reason travels only with a failure. On success the result is just the two id bytes and the
  // flag.
  EXPECT_EQ(okRes, (Bytes{0, 7, 1}));
  EXPECT_TRUE(DecodeBridgeOpenResult(okRes)->ok);

  auto data = EncodeBridgeData(9, B("xyz"));
  ExpectPrefixRule(data, 2, DecodeBridgeData, "bridge data");
  EXPECT_EQ(DecodeBridgeData(data)->id, 9);
  auto close = EncodeBridgeClose(0xABCD);
  Bytes closeB(close.begin(), close.end());
  ExpectPrefixRule(closeB, 2, DecodeBridgeClose, "bridge close");
  EXPECT_EQ(*DecodeBridgeClose(closeB), 0xABCD);

  auto dg = EncodeBridgeDatagram(3, B("payload"));
  // Two bytes of channel id are enough, so an empty payload is accepted.
  ExpectPrefixRule(dg, 2, DecodeBridgeDatagram, "bridge datagram");
  auto dv = DecodeBridgeDatagram(dg);
  EXPECT_EQ(dv->channelId, 3);
  EXPECT_EQ(Bytes(dv->payload.begin(), dv->payload.end()), B("payload"));
}

TEST(WireTest, Media) {
  auto enc = EncodeMedia(0x1234, kMediaFlagDuplicated, B("pkt"));
  // Sequence number high byte first, then the flags, then the packet unchanged from offset 3.
  EXPECT_EQ(enc, (Bytes{0x12, 0x34, 0x02, 'p', 'k', 't'}));
  ExpectPrefixRule(enc, 3, DecodeMedia, "media");
  auto m = DecodeMedia(enc);
  EXPECT_EQ(m->seq, 0x1234);
  EXPECT_EQ(m->flags, kMediaFlagDuplicated);
}

TEST(WireTest, Nack) {
  const std::vector<uint16_t> seqs = {1, 0xFFFF, 300};
  auto enc = EncodeNack(seqs);
  // A count byte, then 16-bit big-endian numbers in the order given, neither sorted nor adjusted:
  // 300 becomes 01 2C.
  EXPECT_EQ(enc, (Bytes{3, 0, 1, 0xFF, 0xFF, 0x01, 0x2C}));
  ExpectPrefixRule(enc, 7, DecodeNack, "nack");
  auto n = DecodeNack(enc);
  EXPECT_EQ(std::vector<uint16_t>(n->Seqs().begin(), n->Seqs().end()), seqs);

  struct Case {
    uint8_t count;
    size_t size;
    int honoured;  // -1 = ignored
  };
  // The count is capped at 48 first, and then the list must be there in full: 1 + 2 * 48 = 97
  // bytes. So 200 in 97 bytes yields 48 entries, while 49 in 96 bytes is ignored as a whole, not
  // shortened to what fits. A count of 0 is ignored whatever the size.
  const Case cases[] = {{0, 1, -1},   {0, 20, -1},  {200, 97, 48}, {200, 60, -1},
                        {48, 97, 48}, {49, 96, -1}, {49, 97, 48},  {1, 3, 1}};
  for (const auto& c : cases) {
    Bytes pt(c.size);
    pt[0] = c.count;
    for (size_t i = 1; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(i);
    auto d = DecodeNack(pt);
    if (c.honoured < 0) {
      // The cast to int makes the count print as a number; a uint8_t would print as a character.
      EXPECT_FALSE(d.has_value()) << int(c.count) << "/" << c.size;
    } else {
      ASSERT_TRUE(d.has_value()) << int(c.count) << "/" << c.size;
      EXPECT_EQ(d->count, c.honoured);
      // The filler puts 1 and 2 at offsets 1 and 2, so the first entry must read 0x0102.
      EXPECT_EQ(d->seqs[0], 0x0102);
    }
  }
  EXPECT_FALSE(DecodeNack({}).has_value());
  // The one-byte count limits what an encoder can ask for.
  EXPECT_EQ(EncodeNack(std::vector<uint16_t>(300, 1)).size(), 1u + 2 * 255);
}

TEST(WireTest, LinkReport) {
  LinkReport r{12, 3, 4, 2, 85, 17, 0xFFFFFFFF, true};
  auto enc = EncodeLinkReport(r);
  ASSERT_EQ(enc.size(), 16u);
  ExpectPrefixRule(enc, 10, DecodeLinkReport, "link report");
  auto d = DecodeLinkReport(enc);
  EXPECT_EQ(d->lossRate, 12);
  EXPECT_EQ(d->fecRecovered, 3);
  EXPECT_EQ(d->lostCount, 4);
  EXPECT_EQ(d->burstLen, 2);
  EXPECT_EQ(d->rttMs, 85);
  EXPECT_EQ(d->queueDelayMs, 17);
  EXPECT_EQ(d->rxKbps, 0xFFFFFFFFu);
  EXPECT_TRUE(d->extended);
  // 10 to 15 bytes: the extended fields stay 0.
  for (size_t n = 10; n < 16; n++) {
    auto s = DecodeLinkReport(std::span(enc).first(n));
    ASSERT_TRUE(s.has_value());
    // The extended tail counts only when all 6 bytes are present. At 15 bytes both of its fields
    // stay 0.
    EXPECT_FALSE(s->extended);
    EXPECT_EQ(s->queueDelayMs, 0);
    EXPECT_EQ(s->rxKbps, 0u);
    EXPECT_EQ(s->rttMs, 85);
  }
  // Scaling happens in 64 bits: 4294967295 kbit/s does not wrap.
  EXPECT_EQ(RxBitsPerSecond(*d), 4294967295000ull);
  // One kbit is 125 bytes, so 4294967295 * 125 = 536870911875, with nothing lost to rounding.
  EXPECT_EQ(RxBytesPerSecond(*d), 536870911875ull);
  EXPECT_EQ(Rtt(*d).count(), 85);
  r.extended = false;
  // The flag alone decides: the extended fields still hold values in r, yet only the 10 basic
  // bytes are written.
  EXPECT_EQ(EncodeLinkReport(r).size(), 10u);
}

TEST(WireTest, PingReply) {
  Bytes ping20(20);
  for (size_t i = 0; i < ping20.size(); i++) ping20[i] = static_cast<uint8_t>(i + 1);
  const Bytes ping12(ping20.begin(), ping20.begin() + 12);
  const Bytes ping5(ping20.begin(), ping20.begin() + 5);
  struct Case {
    const char* name;
    Bytes ping;
    uint16_t caps;
    Bytes want;
  };
  Bytes withClock(ping20.begin(), ping20.begin() + 12);
  for (uint8_t b : {0xAA, 0xBB, 0xCC, 0xDD}) withClock.push_back(b);
  // With the clock capability, a ping of at least 12 bytes is answered with its first 12 bytes and
  // a 4-byte big-endian clock, so 12 bytes grow to 16 and 20 shrink to 16. A shorter ping, or a
  // phone without the capability, gets a plain echo of at most 16 bytes.
  const Case cases[] = {
      {"5 bytes echoed", ping5, kCapPingClock, ping5},
      {"empty", {}, kCapPingClock, {}},
      {"20 bytes with clock", ping20, kCapPingClock, withClock},
      {"12 bytes with clock", ping12, kCapPingClock, withClock},
      {"20 bytes without clock", ping20, 0x6F, Bytes(ping20.begin(), ping20.begin() + 16)},
      {"11 bytes with clock cap", Bytes(ping20.begin(), ping20.begin() + 11), kCapPingClock,
       Bytes(ping20.begin(), ping20.begin() + 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildPingReply(c.ping, c.caps, 0xAABBCCDD), c.want) << c.name;

  using namespace std::chrono;
  EXPECT_EQ(RelayClockMillis(nanoseconds(0)), 0u);
  EXPECT_EQ(RelayClockMillis(microseconds(999)), 0u);
  EXPECT_EQ(RelayClockMillis(milliseconds(1)), 1u);
  EXPECT_EQ(RelayClockMillis(nanoseconds(-5)), 0u);
  // The clock has 32 bits and starts again at 0 after 2^32 ms, about 49.7 days, so 2^32 + 5 reads
  // as 5.
  EXPECT_EQ(RelayClockMillis(milliseconds((int64_t{1} << 32) + 5)), 5u);
}

TEST(WireTest, PathProbe) {
  auto probe = EncodePathProbe(0x01020304, 1200, 1200);
  ASSERT_EQ(probe.size(), 1200u);
  // Non-zero padding is what gives the zero check on the reply its meaning: copied padding would
  // show up as 0x77.
  for (size_t i = 6; i < probe.size(); i++) probe[i] = 0x77;  // the phone's padding
  ExpectPrefixRule(probe, 6, DecodePathProbe, "path probe");
  auto d = DecodePathProbe(probe);
  EXPECT_EQ(d->probeId, 0x01020304u);
  EXPECT_EQ(d->probeSize, 1200);
  EXPECT_EQ(d->length, 1200u);
  auto reply = BuildPathProbeReply(probe);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 1200u);
  EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + 6, reply->begin()));
  EXPECT_TRUE(std::all_of(reply->begin() + 6, reply->end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(BuildPathProbeReply(std::span(probe).first(5)).has_value());
  // The reply is as long as the probe that arrived, not as long as the probe claims: these 6 bytes
  // still announce 1200, yet get 6 back.
  EXPECT_EQ(BuildPathProbeReply(std::span(probe).first(6))->size(), 6u);
}

TEST(WireTest, ConsolePackets) {
  Bytes video(24, 0);
  video[0] = 0x12;  // kind 2 with the extension bit
  video[3] = 0x01;
  video[4] = 0x02;  // frame 0x0102
  // unit index 5, units-1 = 9, fec units 3 -> source units 7
  const uint32_t word = (5u << 21) | (9u << 10) | 3u;
  // The word is 0x00A02403, stored big-endian: 11 bits of unit index, 11 bits of units minus one,
  // 10 bits of FEC units. Ten units less three for FEC leave seven source units.
  video[5] = static_cast<uint8_t>(word >> 24);
  video[6] = static_cast<uint8_t>(word >> 16);
  video[7] = static_cast<uint8_t>(word >> 8);
  video[8] = static_cast<uint8_t>(word);
  ExpectPrefixRule(video, 24, ParseVideoHeader, "video header");
  auto v = ParseVideoHeader(video);
  EXPECT_EQ(v->frameIndex, 0x0102);
  EXPECT_EQ(v->unitIndex, 5);
  EXPECT_EQ(v->totalUnits, 10);
  EXPECT_EQ(v->fecUnits, 3);
  EXPECT_EQ(v->sourceUnits, 7);

  auto moreFec = video;  // FEC units above the total: source units 0
  // Sets the low 10 bits to 1023 and leaves the other two fields alone. 10 - 1023 must stop at 0
  // and not wrap to a huge count.
  moreFec[8] = 0xFF;
  moreFec[7] |= 0x03;
  EXPECT_EQ(ParseVideoHeader(moreFec)->sourceUnits, 0);
  auto maxed = video;  // all bits set
  for (int i = 5; i < 9; i++) maxed[i] = 0xFF;
  EXPECT_EQ(ParseVideoHeader(maxed)->unitIndex, 2047);
  // The stored 2047 means 2048 units, one more than 11 bits can hold, so the decoded total needs a
  // wider type.
  EXPECT_EQ(ParseVideoHeader(maxed)->totalUnits, 2048);
  EXPECT_EQ(ParseVideoHeader(maxed)->sourceUnits, 2048 - 1023);
  auto audio = video;
  audio[0] = 0x03;
  EXPECT_FALSE(ParseVideoHeader(audio).has_value());

  EXPECT_FALSE(ConsolePacketKind({}).has_value());
  EXPECT_EQ(*ConsolePacketKind(video), 2);

  Bytes a(24, 0);
  a[0] = 0x03;
  // Different values at the two candidate offsets show which one was read: offset 19 for a plain
  // packet, offset 22 once the extension bit is set.
  a[19] = 2;
  a[22] = 9;
  EXPECT_EQ(*ParseAudioMarker(a), 2);
  a[0] = 0x13;
  EXPECT_EQ(*ParseAudioMarker(a), 9);
  EXPECT_FALSE(ParseAudioMarker(std::span(a).first(22)).has_value()) << "offset 22 missing";
  a[0] = 0x03;
  EXPECT_EQ(*ParseAudioMarker(std::span(a).first(20)), 2);
  EXPECT_FALSE(ParseAudioMarker(std::span(a).first(19)).has_value());
  EXPECT_FALSE(ParseAudioMarker(video).has_value());
}

}  // namespace
}  // namespace ombrix::protocol
