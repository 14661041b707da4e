// The inbound path driven directly with sealed datagrams: probes, the hello
// handshake, what is dropped silently, and a stopping relay. Replies travel
// over loopback to a phone-side socket. Session datagrams are in
// session_datagram_test.cc, admission and reply limits in admission_test.cc.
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

// Takes ints so the cases can write plain byte lists without casts; the cast keeps only the low
// eight bits of a value.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// ---- Probe ----------------------------------------------------------------

TEST(Probe, PongCarriesEchoTokenAndStatusInKeyOrder) {
  // The offered capabilities depend on the memory mode, so the whole exchange runs once for each.
  for (bool lowMem : {false, true}) {
    RelayFixture f(0, lowMem);
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    phone->deliver(phone->sealedProbe(0x1122334455667788ull));
    auto pong = phone->readPong();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->echo, 0x1122334455667788ull);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(pong->token[i], i + 1);
    // The comparison is on the raw JSON text, so a reordered, added or missing key fails it, not
    // only a wrong value. The capabilities are decimal here: 127 is 0x7F, and 119 is 0x77, the
    // same set without bit 0x08.
    const std::string want = "{\"name\":\"Test Relay\",\"port\":" +
                             std::to_string(f.relay->BoundPort()) +
                             ",\"globalIPv6s\":[\"::1\"],\"hosts\":[],\"relayVersion\":\"3.2.0\","
                             "\"capabilities\":" +
                             (lowMem ? "119" : "127") + ",\"health\":" +
                             base::DumpJson(*RelayServerPeer::currentStatus(*f.relay).health) + "}";
    // The expected health digest is read after the pong was built, so nothing that feeds the
    // digest may change between the two.
    EXPECT_EQ(pong->statusJson, want);
  }
}

// Log throttling and replying are separate decisions in handleProbe: a repeated probe still gets
// its pong, and only the log line is held back.
TEST(Probe, ShortProbeGetsNoPongAndRepeatedProbesLogOnce) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  // An 8-byte echo and a 16-byte token need 24 bytes, so 23 opens under the key but fails to
  // decode. It returns before the log throttle and does not use up the first log line.
  phone->deliver(phone->sealedProbe(1, 23));
  EXPECT_TRUE(phone->socket().Drain(60).empty());

  phone->deliver(phone->sealedProbe(2));
  f.clock.Advance(ms(1500));
  phone->deliver(phone->sealedProbe(3));
  EXPECT_TRUE(phone->readPong());
  EXPECT_TRUE(phone->readPong());
  const std::string line = "收到探测来自 " + phone->endpoint().ToString() + " → 已回 pong";
  EXPECT_EQ(f.logCount(line), 1);
  // The throttle runs on the fake clock: the probe at 0 ms logs, the one at 1500 ms does not, and
  // this one at exactly 2000 ms logs again.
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
  // The hello leaves the session pending. No session datagram follows, so hasSessData is still
  // false and any case that got through as proof of life would flip it.
  ASSERT_TRUE(phone->hello());
  const uint64_t id = phone->sessionId;
  auto before = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(before.size(), 1u);
  // Taken after the hello, because accepting a phone writes a log line of its own.
  const size_t logsBefore = f.relay->Logs().size();

  protocol::AEAD otherKey(std::array<uint8_t, 32>{7});
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  // Works on a copy of a valid datagram and changes one detail, so a drop can only be due to that
  // detail. Byte 0 is the version, byte 1 the type, byte 17 is in the counter and byte 20 in the
  // ciphertext.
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
         // The arguments are type, session id, nonce counter, plaintext and key. The probe itself
         // is well formed; only the key is wrong.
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
         // Sealed under the real pairing key, so it opens and has to be refused by the decoder.
         // The name length sits in bytes 18 and 19, and 19 bytes cut it in half.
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
  // All cases hit the same relay and session, so the checks after the loop cover the side effects
  // of every case together.
  for (const Case& c : cases) {
    phone->deliver(c.make());
    EXPECT_TRUE(phone->nothingArrives(40)) << c.name;
  }
  auto after = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(after.size(), 1u);
  // The same single id shows that no case opened a second session or replaced the first.
  EXPECT_EQ(after[0].id, id);
  EXPECT_FALSE(after[0].hasSessData);  // nothing counted as proof of life
  EXPECT_EQ(f.relay->Logs().size(), logsBefore);
}

// ---- Hello ------------------------------------------------------------------

TEST(Hello, AcceptedDatagramSize) {
  // Zero means the phone stated no size and gets 1200; other values are kept up to 1200, even one
  // as small as 1, and larger ones are cut to it.
  struct Case {
    uint16_t requested, want;
  };
  const Case cases[] = {{0, 1200}, {1, 1}, {900, 900}, {1200, 1200}, {1201, 1200}, {1500, 1200},
                        {65535, 1200}};
  RelayFixture f(16);
  ASSERT_TRUE(f.ok());
  for (const Case& c : cases) {
    // A new phone brings its own client nonce. With a reused nonce the hello would count as a
    // repeat of the earlier session.
    auto phone = f.phone();
    auto ack = phone->hello(0x7F, "p", c.requested);
    ASSERT_TRUE(ack) << c.requested;
    EXPECT_EQ(ack->acceptedSize, c.want) << c.requested;
  }
}

// The result is the request masked by the offer, 0x7F normally and 0x77 in low-memory mode: 0xFFFF
// becomes 0x77 there, and 0x08 alone becomes 0. The log label follows the negotiated bits, not the
// requested ones.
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
    // The downlink must pace by what was agreed; a phone that did not negotiate pacing must not
    // get it.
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
  // Session id (8 bytes), server nonce (16) and accepted size (2) fill bytes 0 to 25, so the
  // big-endian status length is at 26 and 27. Bytes 0x01 0x2C would mean 300, and a plaintext of
  // exactly 328 with no capability field behind it.
  const size_t len = (size_t{opened->plaintext[26]} << 8) | opened->plaintext[27];
  EXPECT_EQ(opened->plaintext.size(), 28 + len);
}

// The fallback name is chosen after trimming and sanitising, so a name made only of spaces or
// control characters ends up as "iPhone" too. Of an escape sequence only the control byte goes and
// "[31m" stays as text; each invalid byte becomes one U+FFFD.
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
  // The name is written into the log line of the accepted phone, so the log is checked as well as
  // the stored name.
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
  // Each new session spawns one downlink task, so this count shows whether the repeated hello
  // started another.
  const size_t tasks = RelayServerPeer::runTasks(*f.relay)->running();

  // The same phone (same client nonce), now reachable over IPv6 and asking
  // for other capabilities: its hello-ack was lost.
  auto moved = f.phone(true);
  // The client nonce is what findByClientNonce matches on; copying it makes this hello a repeat
  // from a new address.
  moved->nonce = first->nonce;
  f.clock.Advance(ms(700));
  moved->deliver(moved->sealedHello(0x7F, "Phone"));
  auto ack2 = moved->readHelloAck();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->sessionId, ack1->sessionId);
  // The session key is derived from both nonces, so a new server nonce would leave a phone that
  // did receive the first ack with a dead key.
  EXPECT_EQ(ack2->serverNonce, ack1->serverNonce);
  EXPECT_EQ(ack2->capabilities, 0x7F);
  auto views = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].clientAddr, moved->endpoint());
  EXPECT_EQ(views[0].replySock, f.v6);
  EXPECT_EQ(views[0].capabilities, 0x7F);
  // While the session is pending, a repeated hello does refresh lastHeard; the 700 ms step makes
  // that visible.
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
  // The first session datagram sets hasSessData, which fixes the path, capabilities and size
  // against later hellos. Waiting for the reply makes sure it was handled.
  phone->ping();
  ASSERT_TRUE(phone->receive());
  const base::MonoTime heard = f.clock.Now();

  // A replay of the hello (or a stale retry) from another address.
  auto other = f.phone(true);
  other->nonce = phone->nonce;
  f.clock.Advance(std::chrono::seconds(10));
  other->deliver(other->sealedHello(0x7F, "Phone", 300));
  // The ack goes to the address the hello came from, while the session itself stays where it was.
  auto ack2 = other->readHelloAck();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->sessionId, ack1->sessionId);
  EXPECT_EQ(ack2->serverNonce, ack1->serverNonce);
  EXPECT_EQ(ack2->capabilities, 0x01);
  // The stored 900 is repeated, not the 300 asked for now, so both sides keep agreeing on the
  // size.
  EXPECT_EQ(ack2->acceptedSize, 900);
  auto views = RelayServerPeer::sessionViews(*f.relay);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].clientAddr, phone->endpoint());
  EXPECT_EQ(views[0].replySock, f.v4);
  EXPECT_EQ(views[0].capabilities, 0x01);
  EXPECT_EQ(views[0].lastHeard, heard);  // a hello is no proof of life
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
  // After Stop, handleHello returns at its isRunning check and the ping below finds no running
  // session, so neither can bring the table back to life.
  b->deliver(b->sealedHello(0));
  a->ping();
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  // A new run starts with an empty table.
  ASSERT_TRUE(f.relay->Start(0).ok());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
}

// handleHello checks isRunning, inserts the session and spawns its task under one hold of mu. A
// hello therefore lands wholly before the stop, which clears it, or is refused; splitting that
// lock would break this test.
TEST(Stopping, HellosRacingStopNeverLeaveASessionBehind) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  // The baseline for the check at the end: downlink tasks that outlived their run would raise the
  // thread count.
  const int threads = testing::CountProcEntries("/proc/self/task");
  for (int run = 0; run < 20; run++) {
    ASSERT_TRUE(f.relay->Start(0).ok());
    // The shared pointer keeps the socket object alive after Stop, so the flood can go on
    // delivering through it.
    RelaySocketPtr sock = RelayServerPeer::runSockets(*f.relay).at(0);
    std::atomic<bool> done{false};
    std::thread flood([&] {
      Phone p(*f.relay, sock);
      while (!done) {
        // A fresh nonce each time makes every hello ask for a new session; a repeated one would
        // only touch an existing entry.
        base::RandomBytes(p.nonce);
        p.deliver(p.sealedHello(0));
      }
    });
    std::this_thread::sleep_for(ms(2));
    f.relay->Stop();
    // Checked while hellos still pour in, and again after the join for one that was in flight.
    // These must stay EXPECT: an ASSERT would return with the thread unjoined and end the process.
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
  // Holding the session keeps it alive after the restart drops it from the table, so its downlink
  // can still be inspected.
  auto s = f.session(a->sessionId);
  ASSERT_TRUE(f.relay->Start(0).ok());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_TRUE(RelayServerPeer::Downlink(*s).taskStopped);
}

// One peer can appear as plain IPv4 or as ::ffff:a.b.c.d; both must compare equal, or a phone
// would seem to have moved. The port still counts, and two null pointers are equal while one alone
// is not.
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
