// The inbound path driven directly with sealed datagrams: probes, the hello
// handshake, session datagrams, migration, limits and the guards against
// replayed or spoofed traffic. Replies travel over loopback to a phone-side
// socket.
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
using testing::PhoneSocket;
using testing::RelayFixture;

constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// ---- Probe ----------------------------------------------------------------

TEST(Probe, PongCarriesEchoTokenAndStatusInKeyOrder) {
  for (bool lowMem : {false, true}) {
    RelayFixture f(0, lowMem);
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    phone->deliver(phone->sealedProbe(0x1122334455667788ull));
    auto pong = phone->readPong();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->echo, 0x1122334455667788ull);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(pong->token[i], i + 1);
    const std::string want = "{\"name\":\"Test Relay\",\"port\":" +
                             std::to_string(f.relay->BoundPort()) +
                             ",\"globalIPv6s\":[\"::1\"],\"hosts\":[],\"relayVersion\":\"3.2.0\","
                             "\"capabilities\":" +
                             (lowMem ? "119" : "127") + ",\"health\":" +
                             base::DumpJson(*RelayServerPeer::currentStatus(*f.relay).health) + "}";
    EXPECT_EQ(pong->statusJson, want);
  }
}

TEST(Probe, ShortProbeGetsNoPongAndRepeatedProbesLogOnce) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  phone->deliver(phone->sealedProbe(1, 23));
  EXPECT_TRUE(phone->socket().Drain(60).empty());

  phone->deliver(phone->sealedProbe(2));
  f.clock.Advance(ms(1500));
  phone->deliver(phone->sealedProbe(3));
  EXPECT_TRUE(phone->readPong());
  EXPECT_TRUE(phone->readPong());
  const std::string line = "收到探测来自 " + phone->endpoint().ToString() + " → 已回 pong";
  EXPECT_EQ(f.logCount(line), 1);
  f.clock.Advance(ms(500));
  phone->deliver(phone->sealedProbe(4));
  EXPECT_TRUE(phone->readPong());
  EXPECT_EQ(f.logCount(line), 2);
}

// ---- Silent drops -----------------------------------------------------------

TEST(Inbound, MalformedOrUnauthenticDatagramsAreDroppedSilently) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello());
  const uint64_t id = phone->sessionId;
  auto before = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(before.size(), 1u);
  const size_t logsBefore = f.relay->Logs().size();

  protocol::AEAD otherKey(std::array<uint8_t, 32>{7});
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  auto mutate = [](std::vector<uint8_t> d, auto fn) {
    fn(d);
    return d;
  };
  const Case cases[] = {
      {"33 bytes", [&] { return std::vector<uint8_t>(33, 1); }},
      {"empty", [&] { return std::vector<uint8_t>(); }},
      {"probe under another key",
       [&] {
         protocol::Probe p;
         return protocol::SealWithAEAD(1, 0, 5, protocol::EncodeProbe(p), &otherKey).value();
       }},
      {"hello under another key",
       [&] {
         protocol::Hello h;
         return protocol::SealWithAEAD(3, 0, 5, protocol::EncodeHello(h), &otherKey).value();
       }},
      {"version 2", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[0] = 2; }); }},
      {"unknown type 7", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[1] = 7; }); }},
      {"reserved type 6", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[1] = 6; }); }},
      {"probe with type changed to hello",
       [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[1] = 3; }); }},
      {"ciphertext bit flip", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[20] ^= 1; }); }},
      {"tag bit flip", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d.back() ^= 0x80; }); }},
      {"counter bit flip", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d[17] ^= 1; }); }},
      {"truncated probe", [&] { return mutate(phone->sealedProbe(1), [](auto& d) { d.pop_back(); }); }},
      {"hello too short",
       [&] {
         std::vector<uint8_t> pt(19, 0);
         return protocol::SealWithAEAD(3, 0, 9, pt, &*protocol::AEAD::New(RelayServerPeer::secret(*f.relay))).value();
       }},
      {"hello name longer than payload",
       [&] {
         std::vector<uint8_t> pt(20, 0);
         pt[18] = 0;
         pt[19] = 5;  // five name bytes announced, none present
         return protocol::SealWithAEAD(3, 0, 9, pt, &*protocol::AEAD::New(RelayServerPeer::secret(*f.relay))).value();
       }},
      {"session ping under the pairing key",
       [&] { return protocol::SealWithAEAD(48, id, 50, {}, &*protocol::AEAD::New(RelayServerPeer::secret(*f.relay))).value(); }},
      {"session ping for an unknown session",
       [&] { return protocol::SealWithAEAD(48, id ^ 1, 50, {}, &*phone->sessionAEAD).value(); }},
      {"session ping with the relay's direction bit",
       [&] { return phone->sealed(48, {}, protocol::kDirectionBit | 60); }},
      {"session ping with counter 0", [&] { return phone->sealed(48, {}, 0); }},
      {"truncated session ping",
       [&] { return mutate(phone->sealed(48, Bytes({1, 2, 3})), [](auto& d) { d.pop_back(); }); }},
  };
  for (const Case& c : cases) {
    phone->deliver(c.make());
    EXPECT_TRUE(phone->nothingArrives(40)) << c.name;
  }
  auto after = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, id);
  EXPECT_FALSE(after[0].hasSessData);  // nothing counted as proof of life
  EXPECT_EQ(f.relay->Logs().size(), logsBefore);
}

// ---- Hello ------------------------------------------------------------------

TEST(Hello, AcceptedDatagramSize) {
  struct Case {
    uint16_t requested, want;
  };
  const Case cases[] = {{0, 1200}, {1, 1}, {900, 900}, {1200, 1200}, {1201, 1200}, {1500, 1200},
                        {65535, 1200}};
  RelayFixture f(16);
  ASSERT_TRUE(f.ok());
  for (const Case& c : cases) {
    auto phone = f.phone();
    auto ack = phone->hello(0x7F, "p", c.requested);
    ASSERT_TRUE(ack) << c.requested;
    EXPECT_EQ(ack->acceptedSize, c.want) << c.requested;
  }
}

TEST(Hello, CapabilitiesAreNegotiatedAgainstTheOffer) {
  struct Case {
    uint16_t requested;
    bool lowMem;
    bool withCaps;
    uint16_t want;
    const char* label;
  };
  const Case cases[] = {
      {0xFFFF, false, true, 0x7F, " [v3 智能抗弱网]"},
      {0xFFFF, true, true, 0x77, " [v3 智能抗弱网]"},
      {0x08, true, true, 0x00, ""},  // RS FEC is withheld in low-memory mode
      {0x01, false, true, 0x01, " [v2 智能抗丢包]"},
      {0x04 | 0x10, false, true, 0x14, " [v3 智能抗弱网]"},
      {0x0180, false, true, 0x00, ""},  // bits outside the offer
      {0x7F, false, false, 0x00, ""},   // no 'V2' marker: no capabilities
  };
  for (const Case& c : cases) {
    RelayFixture f(0, c.lowMem);
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    phone->deliver(phone->sealedHello(c.requested, "Cap Phone", 0, c.withCaps));
    auto ack = phone->readHelloAck();
    ASSERT_TRUE(ack) << c.requested;
    EXPECT_EQ(ack->capabilities, c.want) << c.requested;
    auto views = RelayServerPeer::sessionViews(*f.relay);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].capabilities, c.want);
    EXPECT_EQ(f.logCount("手机已接入：Cap Phone via " + phone->endpoint().ToString() + c.label), 1)
        << c.requested;
    auto s = f.session(phone->sessionId);
    EXPECT_EQ(RelayServerPeer::Downlink(*s).pacingEnabled, (c.want & protocol::kCapPacing) != 0);
  }
}

TEST(Hello, AckWithoutCapabilitiesEndsAfterTheStatus) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  phone->deliver(phone->sealedHello(0));
  auto d = phone->socket().Receive();
  ASSERT_TRUE(d);
  auto opened = protocol::OpenWithAEAD(*d, &*protocol::AEAD::New(RelayServerPeer::secret(*f.relay)));
  ASSERT_TRUE(opened);
  ASSERT_GE(opened->plaintext.size(), 28u);
  const size_t len = (size_t{opened->plaintext[26]} << 8) | opened->plaintext[27];
  EXPECT_EQ(opened->plaintext.size(), 28 + len);
}

TEST(Hello, ClientNameIsSanitisedBeforeLogsAndStatus) {
  struct Case {
    std::string sent;
    std::string want;
  };
  const std::string long200(200, 'a');
  const Case cases[] = {
      {"  Pixel 8  ", "Pixel 8"},
      {"", "iPhone"},
      {"   ", "iPhone"},
      {"\x01\x1b[31mRed\n", "[31mRed"},
      {"Bad\xff\xfeUTF", "Bad\xef\xbf\xbd\xef\xbf\xbdUTF"},
      {"\x7f\xc2\x85", "iPhone"},  // only DEL and a C1 control
      {long200, std::string(kMaxClientNameChars, 'a')},
      {"小米手机", "小米手机"},
  };
  RelayFixture f(16);
  ASSERT_TRUE(f.ok());
  for (const Case& c : cases) {
    auto phone = f.phone();
    ASSERT_TRUE(phone->hello(0, c.sent)) << c.sent;
    auto s = f.session(phone->sessionId);
    ASSERT_TRUE(s);
    EXPECT_EQ(RelayServerPeer::clientName(*s), c.want) << c.sent;
    EXPECT_TRUE(base::IsValidUTF8(RelayServerPeer::clientName(*s)));
  }
  for (const std::string& l : f.relay->Logs()) {
    EXPECT_TRUE(base::IsValidUTF8(l));
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
  }
}

TEST(Hello, RepeatedBeforeSessionDataMovesAddressSocketAndCapabilitiesTogether) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto first = f.phone();
  auto ack1 = first->hello(0x01, "Phone");
  ASSERT_TRUE(ack1);
  const size_t tasks = RelayServerPeer::runTasks(*f.relay)->running();

  // The same phone (same client nonce), now reachable over IPv6 and asking
  // for other capabilities: its hello-ack was lost.
  auto moved = f.phone(true);
  moved->nonce = first->nonce;
  f.clock.Advance(ms(700));
  moved->deliver(moved->sealedHello(0x7F, "Phone"));
  auto ack2 = moved->readHelloAck();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->sessionId, ack1->sessionId);
  EXPECT_EQ(ack2->serverNonce, ack1->serverNonce);
  EXPECT_EQ(ack2->capabilities, 0x7F);
  auto views = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].clientAddr, moved->endpoint());
  EXPECT_EQ(views[0].replySock, f.v6);
  EXPECT_EQ(views[0].capabilities, 0x7F);
  EXPECT_EQ(views[0].lastHeard, f.clock.Now());
  EXPECT_EQ(RelayServerPeer::runTasks(*f.relay)->running(), tasks);  // no second downlink task
  EXPECT_EQ(f.logCount("手机已接入"), 1);
  // The session key is the same: a ping under it is answered on the new path.
  moved->ping();
  auto reply = moved->receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, protocol::kTypePing);
}

TEST(Hello, RepeatedAfterSessionDataOnlyResendsTheSameAck) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  auto ack1 = phone->hello(0x01, "Phone", 900);
  ASSERT_TRUE(ack1);
  phone->ping();
  ASSERT_TRUE(phone->receive());
  const base::MonoTime heard = f.clock.Now();

  // A replay of the hello (or a stale retry) from another address.
  auto other = f.phone(true);
  other->nonce = phone->nonce;
  f.clock.Advance(std::chrono::seconds(10));
  other->deliver(other->sealedHello(0x7F, "Phone", 300));
  auto ack2 = other->readHelloAck();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->sessionId, ack1->sessionId);
  EXPECT_EQ(ack2->serverNonce, ack1->serverNonce);
  EXPECT_EQ(ack2->capabilities, 0x01);
  EXPECT_EQ(ack2->acceptedSize, 900);
  auto views = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].clientAddr, phone->endpoint());
  EXPECT_EQ(views[0].replySock, f.v4);
  EXPECT_EQ(views[0].capabilities, 0x01);
  EXPECT_EQ(views[0].lastHeard, heard);  // a hello is no proof of life
}

// ---- Session datagrams -----------------------------------------------------

TEST(Session, PingRepliesWithAndWithoutTheClock) {
  struct Case {
    uint16_t caps;
    size_t pingLen;
    size_t wantLen;
    bool clock;
  };
  const Case cases[] = {
      {0x10, 20, 16, true}, {0x10, 12, 16, true}, {0x10, 11, 11, false}, {0x00, 20, 16, false},
      {0x00, 5, 5, false},  {0x00, 0, 0, false},  {0x7F, 16, 16, true},
  };
  for (const Case& c : cases) {
    RelayFixture f;
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    ASSERT_TRUE(phone->hello(c.caps));
    f.clock.Advance(ms(1234));
    std::vector<uint8_t> pt(c.pingLen);
    for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(0xA0 + i);
    phone->ping(pt);
    auto reply = phone->receive();
    ASSERT_TRUE(reply) << c.caps << "/" << c.pingLen;
    EXPECT_EQ(reply->type, protocol::kTypePing);
    EXPECT_EQ(reply->sessionId, phone->sessionId);
    EXPECT_EQ(reply->counter, protocol::kFirstServerNonce);
    ASSERT_EQ(reply->plaintext.size(), c.wantLen);
    const size_t echoed = c.clock ? 12 : c.wantLen;
    for (size_t i = 0; i < echoed; i++) EXPECT_EQ(reply->plaintext[i], pt[i]);
    if (c.clock) {
      const uint32_t msClock = (uint32_t{reply->plaintext[12]} << 24) |
                               (uint32_t{reply->plaintext[13]} << 16) |
                               (uint32_t{reply->plaintext[14]} << 8) | reply->plaintext[15];
      EXPECT_EQ(msClock, 1234u);
    }
  }
}

TEST(Session, ReplayWindowDecidesWhatIsFresh) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {1000, true}, {1000, false}, {745, true}, {745, false}, {744, false}, {999, true},
      {1001, true}, {5000, true},  {1001, false}, {4745, true}, {4744, false},
      {protocol::kDirectionBit | 6000, false}, {0, false}, {6000, true},
  };
  for (const Step& s : steps) {
    f.clock.Advance(ms(10));
    const base::MonoTime t = f.clock.Now();
    phone->send(protocol::kTypePing, {}, s.counter);
    const bool answered = phone->receive(s.accepted ? 1000 : 40).has_value();
    EXPECT_EQ(answered, s.accepted) << s.counter;
    auto v = RelayServerPeer::sessionViews(*f.relay);
    ASSERT_EQ(v.size(), 1u);
    if (s.accepted) {
      EXPECT_EQ(v[0].lastHeard, t) << s.counter;
    } else {
      EXPECT_LT(v[0].lastHeard, t) << s.counter;  // a replay does not refresh
    }
  }
}

TEST(Session, PathProbeIsAnsweredWithItsOwnSizeWithoutFragmentation) {
  for (bool ipv6 : {true, false}) {
    RelayFixture f;
    ASSERT_TRUE(f.ok());
    auto phone = f.phone(ipv6);
    ASSERT_TRUE(phone->hello(0));
    std::vector<uint8_t> probe = protocol::EncodePathProbe(0xDEADBEEF, 1200, 1200);
    for (size_t i = 6; i < probe.size(); i++) probe[i] = 0x55;
    phone->send(protocol::kTypePathProbe, probe);
    auto reply = phone->receive();
    ASSERT_TRUE(reply) << (ipv6 ? "ipv6" : "ipv4");
    EXPECT_EQ(reply->type, protocol::kTypePathProbeReply);
    ASSERT_EQ(reply->plaintext.size(), 1200u);
    EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + 6, reply->plaintext.begin()));
    EXPECT_TRUE(std::all_of(reply->plaintext.begin() + 6, reply->plaintext.end(),
                            [](uint8_t b) { return b == 0; }));
    // Below six bytes there is nothing to answer.
    phone->send(protocol::kTypePathProbe, Bytes({1, 2, 3, 4, 5}));
    EXPECT_TRUE(phone->nothingArrives());
  }
}

TEST(Session, ReliableFramesAreAckedReorderedDeduplicatedAndReassembled) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  std::vector<protocol::DeliveredMessage> delivered;
  std::mutex dm;
  RelayServerPeer::reliableTap(*f.relay) = [&](uint64_t, const protocol::DeliveredMessage& m) {
    std::lock_guard<std::mutex> l(dm);
    delivered.push_back(m);
  };
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  auto frame = [](uint32_t seq, uint8_t flags, std::vector<uint8_t> body, uint8_t sub = 0xF1) {
    // A served channel (the UDP bridge's) with a sub-type no handler
    // answers: the messages are only delivered.
    return protocol::EncodeReliableFrame(seq, 0, protocol::kChannelUDPBridge, sub, flags, body);
  };
  struct Step {
    uint32_t seq;
    uint8_t flags;
    std::vector<uint8_t> body;
    uint32_t wantNext;
    uint32_t wantBitmap;
    size_t wantDelivered;
  };
  const Step steps[] = {
      {2, 0, Bytes({'c'}), 0, 0x2, 0},
      {1, 0, Bytes({'b'}), 0, 0x3, 0},
      {0, 0, Bytes({'a'}), 3, 0x0, 3},
      {0, 0, Bytes({'a'}), 3, 0x0, 3},      // duplicate: nothing new, current ack
      {3, 1, Bytes({'x', 'y'}), 4, 0x0, 3},  // first fragment
      {64 + 4, 0, Bytes({'z'}), 4, 0x0, 3},  // 64 ahead: not kept
      {4, 0, Bytes({'z'}), 5, 0x0, 4},       // last fragment completes "xyz"
  };
  for (const Step& s : steps) {
    phone->send(protocol::kTypeReliableData, frame(s.seq, s.flags, s.body));
    auto ack = phone->receive();
    ASSERT_TRUE(ack) << s.seq;
    ASSERT_EQ(ack->type, protocol::kTypeReliableAck);
    auto a = protocol::DecodeAck(ack->plaintext);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nextExpected, s.wantNext) << s.seq;
    EXPECT_EQ(a->bitmap, s.wantBitmap) << s.seq;
    std::lock_guard<std::mutex> l(dm);
    EXPECT_EQ(delivered.size(), s.wantDelivered) << s.seq;
  }
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].Body, Bytes({'a'}));
  EXPECT_EQ(delivered[1].Body, Bytes({'b'}));
  EXPECT_EQ(delivered[2].Body, Bytes({'c'}));
  EXPECT_EQ(delivered[3].Body, Bytes({'x', 'y', 'z'}));
  // A frame shorter than 11 bytes is not acknowledged.
  phone->send(protocol::kTypeReliableData, Bytes({0, 0, 0, 5}));
  EXPECT_TRUE(phone->nothingArrives());
}

TEST(Session, ReliableAckFromThePhoneReleasesFrames) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  auto s = f.session(phone->sessionId);
  (void)RelayServerPeer::reliable(*s).Enqueue(0, 2, Bytes({1}), f.clock.Now());
  (void)RelayServerPeer::reliable(*s).Enqueue(0, 2, Bytes({2}), f.clock.Now());
  ASSERT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), 2u);
  auto ack = protocol::EncodeAck({2, 0});
  phone->send(protocol::kTypeReliableAck, ack);
  EXPECT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), 0u);
}

TEST(Session, ByeEndsTheSessionAndItsHelloCannotBringItBack) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0, "Bye Phone"));
  const uint64_t id = phone->sessionId;
  auto s = f.session(id);
  phone->send(protocol::kTypeBye, {});
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(f.logCount("手机主动断开：Bye Phone，共转发 0 包，NACK 补包 0 次"), 1);
  EXPECT_TRUE(RelayServerPeer::Downlink(*s).closed);
  EXPECT_TRUE(RelayServerPeer::Downlink(*s).taskStopped);
  phone->ping();
  EXPECT_TRUE(phone->nothingArrives());
  // The same hello again (a replay) neither answers nor creates anything.
  phone->deliver(phone->sealedHello(0, "Bye Phone"));
  EXPECT_TRUE(phone->nothingArrives());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_EQ(RelayServerPeer::lastDisconnectedClient(*f.relay), "Bye Phone");
}

TEST(Session, MigrationFollowsOnlyNewerDatagrams) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0));
  a->send(protocol::kTypePing, {}, 1);
  ASSERT_TRUE(a->receive());

  // The phone moves (new NAT mapping): counter 5 from address B.
  Phone b(*f.relay, f.v4);
  b.sessionId = a->sessionId;
  b.sessionAEAD = a->sessionAEAD;
  b.send(protocol::kTypePing, {}, 5);
  ASSERT_TRUE(b.receive());
  auto v = RelayServerPeer::sessionViews(*f.relay);
  EXPECT_EQ(v[0].clientAddr, b.endpoint());
  EXPECT_EQ(f.logCount("连接无感迁移：" + a->endpoint().ToString() + " → " + b.endpoint().ToString()), 1);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::migrations(*f.relay), 1u);
  }

  // A late datagram from the old path (counter 3) is still fresh for the
  // window, but it does not move the session back; its reply goes to B.
  a->send(protocol::kTypePing, {}, 3);
  EXPECT_TRUE(a->nothingArrives());
  EXPECT_TRUE(b.receive());
  v = RelayServerPeer::sessionViews(*f.relay);
  EXPECT_EQ(v[0].clientAddr, b.endpoint());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::migrations(*f.relay), 1u);
  }

  // The same address arriving on another local socket changes only the
  // reply socket.
  auto extra = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(extra.ok());
  b.setRelaySocket(*extra);
  b.send(protocol::kTypePing, {}, 6);
  ASSERT_TRUE(b.receive());
  v = RelayServerPeer::sessionViews(*f.relay);
  EXPECT_EQ(v[0].clientAddr, b.endpoint());
  EXPECT_EQ(v[0].replySock, *extra);
  auto l = RelayServerPeer::Lock(*f.relay);
  EXPECT_EQ(RelayServerPeer::migrations(*f.relay), 1u);
}

TEST(Session, UplinkMediaIsForwardedOnlyWithAStreamAndDeduplicated) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0));
  auto media = [](uint16_t seq, uint8_t flags, std::vector<uint8_t> payload) {
    return protocol::EncodeMedia(seq, flags, payload);
  };
  phone->send(protocol::kTypeMedia, media(1, 0, Bytes({9, 9})));
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).packetsForwarded.load(), 0u);

  // A console stream: the console is a socket of the test.
  PhoneSocket console;
  auto s = f.session(phone->sessionId);
  auto streamSock = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(streamSock.ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::stream(*s).sock = *streamSock;
    RelayServerPeer::stream(*s).target = console.endpoint();
  }
  struct Step {
    uint16_t seq;
    uint8_t flags;
    bool forwarded;
  };
  const Step steps[] = {{10, 0x02, true}, {10, 0x02, false}, {11, 0x00, true},
                        {12, 0x02, true}, {11, 0x02, false}, {12, 0x03, false}};
  uint64_t forwarded = 0;
  for (const Step& st : steps) {
    phone->send(protocol::kTypeMedia, media(st.seq, st.flags, Bytes({1, 2, 3, 4})));
    auto got = console.Receive(st.forwarded ? 1000 : 40);
    EXPECT_EQ(got.has_value(), st.forwarded) << st.seq;
    if (got) {
      EXPECT_EQ(*got, Bytes({1, 2, 3, 4}));
    }
    forwarded += st.forwarded;
  }
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).packetsForwarded.load(), forwarded);
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).bytesForwarded.load(), forwarded * 4);
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).rateWindowBytes.load(), forwarded * 4);
  EXPECT_EQ(RelayServerPeer::counters(*s).uplinkDedupDropped.load(), 3u);
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).uplinkDuplicatesDropped.load(), 3u);
  EXPECT_EQ(RelayServerPeer::sessionSummary(*s),
            "Pixel，共转发 3 包，NACK 补包 0 次，上行双发去重 3");
  // Shorter than the media header: ignored.
  phone->send(protocol::kTypeMedia, Bytes({0, 1}));
  EXPECT_FALSE(console.Receive(40));
}

TEST(Session, LinkReportAddsRepairedPacketsAndTunesThePacer) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(protocol::kCapXORFEC | protocol::kCapPacing));
  auto s = f.session(phone->sessionId);
  struct Step {
    uint16_t lossRate, fecRecovered, lostCount;
    bool lossy;
  };
  const Step steps[] = {{0, 4, 0, false}, {3, 0, 0, true}, {2, 1, 0, false}, {0, 0, 1, true}};
  uint64_t recovered = 0;
  for (const Step& st : steps) {
    protocol::LinkReport r;
    r.lossRate = st.lossRate;
    r.fecRecovered = st.fecRecovered;
    r.lostCount = st.lostCount;
    phone->send(protocol::kTypeLinkReport, protocol::EncodeLinkReport(r));
    recovered += st.fecRecovered;
    EXPECT_EQ(RelayServerPeer::Downlink(*s).lossy, st.lossy) << st.lossRate << "/" << st.lostCount;
  }
  EXPECT_EQ(RelayServerPeer::counters(*s).fecRecovered.load(), recovered);
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).clientFECRecovered.load(), recovered);
  // Nine bytes are not a link report.
  phone->send(protocol::kTypeLinkReport, std::vector<uint8_t>(9, 0xFF));
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).clientFECRecovered.load(), recovered);
}

// ---- NACKs ------------------------------------------------------------------

struct NackFixture : RelayFixture {
  NackFixture() {
    ph = phone();
    if (!ph->hello(protocol::kCapXORFEC)) return;
    s = session(ph->sessionId);
    // End the session's downlink task so the pacer keeps what the NACK
    // path queues; the NACK path itself still runs (the session is open).
    const size_t tasks = RelayServerPeer::runTasks(*relay)->running();
    RelayServerPeer::StopDownlinkTask(*s);
    for (int i = 0; i < 1000 && RelayServerPeer::runTasks(*relay)->running() >= tasks; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stores packets 0..n-1 of `size` bytes, sent `age` ago.
  void fillRing(int n, size_t size, base::Duration age) {
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> p(size, static_cast<uint8_t>(i));
      RelayServerPeer::AppendToRing(*s, p, clock.Now() - age);
    }
  }
  void nack(std::vector<uint16_t> seqs) { ph->send(protocol::kTypeNack, protocol::EncodeNack(seqs)); }
  size_t queued() { return RelayServerPeer::Downlink(*s).immediateLen; }
  std::unique_ptr<Phone> ph;
  std::shared_ptr<sessionState> s;
};

TEST(Nack, OnlyFreshPacketsAreRetransmitted) {
  struct Case {
    int ageMs;
    size_t want;
  };
  const Case cases[] = {{0, 1}, {150, 1}, {200, 1}, {201, 0}, {250, 0}};
  for (const Case& c : cases) {
    NackFixture f;
    ASSERT_TRUE(f.s);
    f.fillRing(4, 100, ms(c.ageMs));
    f.nack({2});
    EXPECT_EQ(f.queued(), c.want) << c.ageMs;
  }
}

TEST(Nack, DuplicatesInOneNackAndRepeatsWithin50msAreRetransmittedOnce) {
  NackFixture f;
  ASSERT_TRUE(f.s);
  f.fillRing(8, 100, ms(0));
  f.nack({3, 3, 3, 5, 3, 5});
  EXPECT_EQ(f.queued(), 2u);
  f.clock.Advance(ms(49));
  f.nack({3, 5, 6});
  EXPECT_EQ(f.queued(), 3u);  // only 6 is new
  f.clock.Advance(ms(1));
  f.nack({3});
  EXPECT_EQ(f.queued(), 4u);  // 50 ms after its last retransmission
  EXPECT_TRUE(RelayServerPeer::Downlink(*f.s).lossy);
  // Sequence numbers the ring does not hold are skipped.
  f.nack({4000, 77});
  EXPECT_EQ(f.queued(), 4u);
}

TEST(Nack, QueuedRetransmissionBytesAreBounded) {
  NackFixture f;
  ASSERT_TRUE(f.s);
  constexpr size_t kSize = 1400;
  f.fillRing(400, kSize, ms(0));
  for (int round = 0; round < 8; round++) {
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 48; i++) seqs.push_back(static_cast<uint16_t>(round * 48 + i));
    f.nack(seqs);
  }
  EXPECT_LE(f.queued() * kSize, kMaxQueuedRetransmitBytes);
  EXPECT_EQ(f.queued(), kMaxQueuedRetransmitBytes / kSize);
  // Once the downlink has taken the queue, retransmissions flow again.
  RelayServerPeer::DrainPacer(*f.s, f.clock.Now());
  f.nack({390});
  EXPECT_EQ(f.queued(), 1u);
}

TEST(Nack, ANackWithNothingHonouredIsIgnored) {
  NackFixture f;
  ASSERT_TRUE(f.s);
  f.fillRing(4, 100, ms(0));
  // Count 3 but only two entries: ignored whole.
  f.ph->send(protocol::kTypeNack, Bytes({3, 0, 1, 0, 2}));
  EXPECT_EQ(f.queued(), 0u);
  f.ph->send(protocol::kTypeNack, Bytes({0}));
  EXPECT_EQ(f.queued(), 0u);
}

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

// ---- A stopping relay ---------------------------------------------------------

TEST(Stopping, HellosAndSessionDatagramsAfterStopAreDropped) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0));
  const auto hello = f.phone()->sealedHello(0);
  f.relay->Stop();
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  auto b = f.phone();
  b->deliver(b->sealedHello(0));
  a->ping();
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  // A new run starts with an empty table.
  ASSERT_TRUE(f.relay->Start(0).ok());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
}

TEST(Stopping, HellosRacingStopNeverLeaveASessionBehind) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  const int threads = testing::CountProcEntries("/proc/self/task");
  for (int run = 0; run < 20; run++) {
    ASSERT_TRUE(f.relay->Start(0).ok());
    RelaySocketPtr sock = RelayServerPeer::runSockets(*f.relay).at(0);
    std::atomic<bool> done{false};
    std::thread flood([&] {
      Phone p(*f.relay, sock);
      while (!done) {
        base::RandomBytes(p.nonce);
        p.deliver(p.sealedHello(0));
      }
    });
    std::this_thread::sleep_for(ms(2));
    f.relay->Stop();
    EXPECT_EQ(f.relay->ActiveSessionCount(), 0) << run;
    done = true;
    flood.join();
    EXPECT_EQ(f.relay->ActiveSessionCount(), 0) << run;
  }
  EXPECT_LE(testing::CountProcEntries("/proc/self/task"), threads);
}

TEST(Stopping, RestartEndsAllSessions) {
  RelayFixture f(4);
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  ASSERT_TRUE(a->hello(0));
  auto s = f.session(a->sessionId);
  ASSERT_TRUE(f.relay->Start(0).ok());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_TRUE(RelayServerPeer::Downlink(*s).taskStopped);
}

TEST(AddrEqual, IPv4EqualsItsMappedForm) {
  auto ep = [](const char* ip, uint16_t port) {
    return network::UDPEndpoint(*network::IPAddr::Parse(ip), port);
  };
  const auto a = ep("192.168.1.5", 5000);
  const auto mapped = ep("::ffff:192.168.1.5", 5000);
  const auto otherPort = ep("192.168.1.5", 5001);
  const auto v6 = ep("2001:db8::1", 5000);
  EXPECT_TRUE(udpAddrEqual(nullptr, nullptr));
  EXPECT_FALSE(udpAddrEqual(&a, nullptr));
  EXPECT_TRUE(udpAddrEqual(&a, &mapped));
  EXPECT_FALSE(udpAddrEqual(&a, &otherPort));
  EXPECT_FALSE(udpAddrEqual(&a, &v6));
}

}  // namespace
}  // namespace ombrix::relay
