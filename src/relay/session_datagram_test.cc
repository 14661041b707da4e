// Session datagrams driven directly: ping and path probes, the replay
// window, the reliable channel, bye, migration, uplink media, link reports
// and NACKs. Replies travel over loopback to a phone-side socket.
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

// Takes ints so that small literals and characters need no cast; each value keeps only its low
// eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// ---- Session datagrams -----------------------------------------------------

TEST(Session, PingRepliesWithAndWithoutTheClock) {
  struct Case {
    uint16_t caps;
    size_t pingLen;
    size_t wantLen;
    bool clock;
  };
  // With capability bit 0x10 and at least 12 bytes, the reply is the first 12 bytes plus a
  // four-byte clock, so pings of 20 and 12 bytes both give 16. Otherwise the ping is echoed up to
  // 16 bytes: 20 gives 16, while 11 and 5 come back whole.
  const Case cases[] = {
      {0x10, 20, 16, true}, {0x10, 12, 16, true}, {0x10, 11, 11, false}, {0x00, 20, 16, false},
      {0x00, 5, 5, false},  {0x00, 0, 0, false},  {0x7F, 16, 16, true},
  };
  for (const Case& c : cases) {
    // A new relay for each case, so the clock reading and the reply counter start afresh.
    RelayFixture f;
    ASSERT_TRUE(f.ok());
    auto phone = f.phone();
    ASSERT_TRUE(phone->hello(c.caps));
    f.clock.Advance(ms(1234));
    std::vector<uint8_t> pt(c.pingLen);
    // Each byte differs from its neighbours, so an echo that is shifted or reordered fails the
    // comparison.
    for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(0xA0 + i);
    phone->ping(pt);
    auto reply = phone->receive();
    ASSERT_TRUE(reply) << c.caps << "/" << c.pingLen;
    EXPECT_EQ(reply->type, protocol::kTypePing);
    EXPECT_EQ(reply->sessionId, phone->sessionId);
    // The first reply after the hello must carry the first relay-to-phone counter, so nothing
    // before it may have used one up.
    EXPECT_EQ(reply->counter, protocol::kFirstServerNonce);
    ASSERT_EQ(reply->plaintext.size(), c.wantLen);
    // When the clock is present it takes the last four of the 16 bytes, which leaves 12 bytes of
    // echo to compare.
    const size_t echoed = c.clock ? 12 : c.wantLen;
    for (size_t i = 0; i < echoed; i++) EXPECT_EQ(reply->plaintext[i], pt[i]);
    if (c.clock) {
      // The clock is in milliseconds, high byte first, and must show the 1234 ms advanced above.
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
  // The window reaches 255 back from the highest counter: after 1000, 745 is still fresh and 744
  // is too old. The jump to 5000 moves it, so 1001 is refused though 4745 passes. A counter with
  // the direction bit is refused and must leave no mark, since plain 6000 is accepted at the end.
  const Step steps[] = {
      {1000, true}, {1000, false}, {745, true}, {745, false}, {744, false}, {999, true},
      {1001, true}, {5000, true},  {1001, false}, {4745, true}, {4744, false},
      {protocol::kDirectionBit | 6000, false}, {0, false}, {6000, true},
  };
  for (const Step& s : steps) {
    // Time moves before every step, so a lastHeard equal to t can only come from this datagram.
    f.clock.Advance(ms(10));
    const base::MonoTime t = f.clock.Now();
    phone->send(protocol::kTypePing, {}, s.counter);
    // A refusal shows only as silence, so those steps wait a short 40 ms, while an expected reply
    // gets up to a second.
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
    // The filler is made non-zero so that the zeros checked below must come from the relay and
    // cannot be an echo of the probe.
    for (size_t i = 6; i < probe.size(); i++) probe[i] = 0x55;
    phone->send(protocol::kTypePathProbe, probe);
    auto reply = phone->receive();
    ASSERT_TRUE(reply) << (ipv6 ? "ipv6" : "ipv4");
    EXPECT_EQ(reply->type, protocol::kTypePathProbeReply);
    // The reply is as long as the probe, but only its first six bytes are copied; the rest is zero
    // padding.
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
  // Guards the delivered list, which the tap fills while the relay handles a frame.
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
    // Total messages delivered so far, not those of this step alone.
    size_t wantDelivered;
  };
  // Bit n of the bitmap stands for frame nextExpected + 1 + n: while 0 is missing, frame 2 sets
  // 0x2 and frame 1 makes it 0x3. Frame 0 then closes the gap, which moves nextExpected to 3 and
  // releases all three. Flag 1 says that more fragments follow, so frame 3 raises nextExpected to
  // 4 but delivers nothing until frame 4 arrives.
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
    // Each frame gets an ack, even a duplicate or one too far ahead, so the sender learns the
    // current state.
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
  // The frames arrived as c, b, a but are delivered in sequence order.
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
  // The two frames hold sequence numbers 0 and 1, as nothing was queued on this channel before.
  ASSERT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), 2u);
  // A nextExpected of 2 acknowledges everything below 2, so both frames are released without any
  // bitmap bit.
  auto ack = protocol::EncodeAck({2, 0});
  phone->send(protocol::kTypeReliableAck, ack);
  // Checked without waiting: the ack has to be handled by the time send returns.
  EXPECT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), 0u);
}

TEST(Session, ByeEndsTheSessionAndItsHelloCannotBringItBack) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello(0, "Bye Phone"));
  const uint64_t id = phone->sessionId;
  // This reference keeps the session alive after it leaves the table, so its downlink can still be
  // inspected below.
  auto s = f.session(id);
  phone->send(protocol::kTypeBye, {});
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_EQ(f.logCount("手机主动断开：Bye Phone，共转发 0 包，NACK 补包 0 次"), 1);
  // Bye has to end the downlink and its task as well as remove the table entry, or the task would
  // outlive the session's place in the relay.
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
  // Counter 1 sets the window's highest value, against which the later counters are judged as
  // newer or late.
  a->send(protocol::kTypePing, {}, 1);
  ASSERT_TRUE(a->receive());

  // The phone moves (new NAT mapping): counter 5 from address B.
  Phone b(*f.relay, f.v4);
  // With the same session id and key, b is the same phone to the relay, only seen from another
  // address.
  b.sessionId = a->sessionId;
  b.sessionAEAD = a->sessionAEAD;
  // Jumping from 1 to 5 leaves 3 unused, so it can arrive late further down and still pass the
  // replay check.
  b.send(protocol::kTypePing, {}, 5);
  ASSERT_TRUE(b.receive());
  auto v = RelayServerPeer::sessionViews(*f.relay);
  EXPECT_EQ(v[0].clientAddr, b.endpoint());
  EXPECT_EQ(f.logCount("连接无感迁移：" + a->endpoint().ToString() + " → " + b.endpoint().ToString()), 1);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    // This counts changes of the phone's address, so it must stay at 1 through the rest of the
    // test.
    EXPECT_EQ(RelayServerPeer::migrations(*f.relay), 1u);
  }

  // A late datagram from the old path (counter 3) is still fresh for the
  // window, but it does not move the session back; its reply goes to B.
  a->send(protocol::kTypePing, {}, 3);
  EXPECT_TRUE(a->nothingArrives());
  // The late ping is answered, but replies follow the session's current path and not the address
  // the datagram came from.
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
  // The counter must be above 5: only a datagram that advances the window may change the path, and
  // that includes the reply socket.
  b.send(protocol::kTypePing, {}, 6);
  ASSERT_TRUE(b.receive());
  v = RelayServerPeer::sessionViews(*f.relay);
  EXPECT_EQ(v[0].clientAddr, b.endpoint());
  // The reply socket is replaced while the address stays, so the migration count below is
  // unchanged.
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
  // Without an open stream there is nowhere to send the payload, so it is not counted as
  // forwarded.
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).packetsForwarded.load(), 0u);

  // A console stream: the console is a socket of the test.
  PhoneSocket console;
  auto s = f.session(phone->sessionId);
  auto streamSock = relaySocket::Listen(false, "127.0.0.1", 0, "");
  ASSERT_TRUE(streamSock.ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    // A stream counts as open only with both socket and target set, and both are guarded by the
    // relay lock.
    RelayServerPeer::stream(*s).sock = *streamSock;
    RelayServerPeer::stream(*s).target = console.endpoint();
  }
  struct Step {
    uint16_t seq;
    uint8_t flags;
    bool forwarded;
  };
  // Flag 0x02 marks a datagram the phone sends twice. The second 10 is dropped. Frame 11 passes
  // unflagged but is remembered, so its flagged copy is refused. For 12 the extra bit in 0x03
  // makes no difference, because only the duplicate bit is tested.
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
  // Three of the six steps pass, so this is 3; the datagram sent before the stream opened adds
  // nothing.
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).packetsForwarded.load(), forwarded);
  // Only the payload counts, without the media header: 3 datagrams of 4 bytes give 12.
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).bytesForwarded.load(), forwarded * 4);
  EXPECT_EQ(RelayServerPeer::counters(*f.relay).rateWindowBytes.load(), forwarded * 4);
  // The second 10, the flagged 11 and the second 12 are the three drops; each counts for the
  // session and for the relay.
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
  // A loss rate of 3 marks the link lossy and 2 does not, while a single lost packet is enough at
  // rate 0. The flag follows the latest report, so the third step clears it again.
  const Step steps[] = {{0, 4, 0, false}, {3, 0, 0, true}, {2, 1, 0, false}, {0, 0, 1, true}};
  uint64_t recovered = 0;
  for (const Step& st : steps) {
    protocol::LinkReport r;
    r.lossRate = st.lossRate;
    r.fecRecovered = st.fecRecovered;
    r.lostCount = st.lostCount;
    phone->send(protocol::kTypeLinkReport, protocol::EncodeLinkReport(r));
    // Each report's value is added to the total rather than replacing it: 4 + 0 + 1 + 0 gives 5.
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
    // On a failed hello s stays null, which is why each test asserts f.s before using it.
    if (!ph->hello(protocol::kCapXORFEC)) return;
    s = session(ph->sessionId);
    // End the session's downlink task so the pacer keeps what the NACK
    // path queues; the NACK path itself still runs (the session is open).
    const size_t tasks = RelayServerPeer::runTasks(*relay)->running();
    // The running count was taken before this call, so the loop below can tell that a task has
    // really gone. It waits about a second of real time at most, since the fake clock does not
    // drive threads.
    RelayServerPeer::StopDownlinkTask(*s);
    for (int i = 0; i < 1000 && RelayServerPeer::runTasks(*relay)->running() >= tasks; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stores packets 0..n-1 of `size` bytes, sent `age` ago.
  void fillRing(int n, size_t size, base::Duration age) {
    // Packets are numbered by the order they are appended, so packet i also has sequence number i
    // in a new ring.
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> p(size, static_cast<uint8_t>(i));
      // The send time is set back from the fake clock, which gives a packet an exact age without
      // waiting.
      RelayServerPeer::AppendToRing(*s, p, clock.Now() - age);
    }
  }
  void nack(std::vector<uint16_t> seqs) { ph->send(protocol::kTypeNack, protocol::EncodeNack(seqs)); }
  // Counts packets, not bytes. With the downlink task stopped the number only grows until a test
  // drains the pacer.
  size_t queued() { return RelayServerPeer::Downlink(*s).immediateLen; }
  std::unique_ptr<Phone> ph;
  std::shared_ptr<sessionState> s;
};

TEST(Nack, OnlyFreshPacketsAreRetransmitted) {
  struct Case {
    int ageMs;
    size_t want;
  };
  // The age limit includes its end: a packet sent 200 ms ago is still resent, one sent 201 ms ago
  // is not.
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
  // Six entries name only two packets, so two retransmissions are queued.
  f.nack({3, 3, 3, 5, 3, 5});
  EXPECT_EQ(f.queued(), 2u);
  f.clock.Advance(ms(49));
  // 3 and 5 were resent 49 ms ago and are refused. The refusal must not restart their pause, or
  // the request one millisecond later would fail too.
  f.nack({3, 5, 6});
  EXPECT_EQ(f.queued(), 3u);  // only 6 is new
  f.clock.Advance(ms(1));
  f.nack({3});
  EXPECT_EQ(f.queued(), 4u);  // 50 ms after its last retransmission
  // NACKs alone mark the link lossy; no link report was sent here.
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
  // Eight rounds of 48 ask for packets 0 to 383, each once, so the 50 ms repeat rule refuses none
  // of them. Together they are 384 * 1400 = 537600 bytes, and the byte bound has to stop the
  // queue.
  for (int round = 0; round < 8; round++) {
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 48; i++) seqs.push_back(static_cast<uint16_t>(round * 48 + i));
    f.nack(seqs);
  }
  EXPECT_LE(f.queued() * kSize, kMaxQueuedRetransmitBytes);
  // Whole packets only: the division rounds down to the last packet that still fits under the
  // bound.
  EXPECT_EQ(f.queued(), kMaxQueuedRetransmitBytes / kSize);
  // Once the downlink has taken the queue, retransmissions flow again.
  RelayServerPeer::DrainPacer(*f.s, f.clock.Now());
  // Packet 390 was not requested above, so only a queue that is still full could refuse it.
  f.nack({390});
  EXPECT_EQ(f.queued(), 1u);
}

TEST(Nack, ANackWithNothingHonouredIsIgnored) {
  NackFixture f;
  ASSERT_TRUE(f.s);
  // Packets 1 and 2, named by the malformed NACK below, are in the ring, so a relay that honoured
  // its two complete entries would queue 2 instead of 0.
  f.fillRing(4, 100, ms(0));
  // Count 3 but only two entries: ignored whole.
  f.ph->send(protocol::kTypeNack, Bytes({3, 0, 1, 0, 2}));
  EXPECT_EQ(f.queued(), 0u);
  // A count of zero is a NACK that names no packet, so nothing may be queued.
  f.ph->send(protocol::kTypeNack, Bytes({0}));
  EXPECT_EQ(f.queued(), 0u);
}

}  // namespace
}  // namespace ombrix::relay
